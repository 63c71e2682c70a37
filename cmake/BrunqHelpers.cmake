# Common compile settings for every target of ours.
add_library(brunq_defaults INTERFACE)
target_compile_options(brunq_defaults INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_include_directories(brunq_defaults INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(brunq_defaults INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BRUNQ_ENVIRONMENT_ID=${BRUNQ_ENVIRONMENT_ID}
  $<$<BOOL:${BRUNQ_TEST_BUILD}>:BRUNQ_TEST_BUILD=1>)

# BRUNQ_WERROR: a warning of any compile of ours fails the build. The Makefile's test and sanitizer trees turn it
# on, so the code stays warning-free; off by default, as another compiler may warn where g++ 12 does not.
option(BRUNQ_WERROR "Treat compiler warnings as errors" OFF)
if(BRUNQ_WERROR)
  add_compile_options(-Werror)
endif()

# Links with LLVM's lld when the compiler accepts it (scripts/install-deps.sh installs it): the test programs
# of the sanitizer trees are large, and lld links them several times faster than the default linker.
# -DBRUNQ_LINKER=default keeps the compiler's own choice.
set(BRUNQ_LINKER "lld" CACHE STRING "Linker for every program of ours: lld, gold, mold or default")
if(NOT BRUNQ_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${BRUNQ_LINKER}" BRUNQ_HAVE_LINKER_${BRUNQ_LINKER})
  if(BRUNQ_HAVE_LINKER_${BRUNQ_LINKER})
    # A 20-byte build id as the default linker writes it: error reports name each binary by its first 16 bytes.
    add_link_options(-fuse-ld=${BRUNQ_LINKER} -Wl,--build-id=sha1)
  else()
    message(STATUS "BRUNQ_LINKER: ${BRUNQ_LINKER} is not usable here; linking with the compiler's default")
  endif()
endif()

# BRUNQ_SANITIZE: compile and link every target of ours with these sanitizers. Any report ends the program
# with an error (UBSan included), so a finding fails its test.
if(BRUNQ_SANITIZE)
  if(BRUNQ_SANITIZE MATCHES "thread" AND BRUNQ_SANITIZE MATCHES "address|leak|memory")
    message(FATAL_ERROR "BRUNQ_SANITIZE: thread cannot be combined with ${BRUNQ_SANITIZE}")
  endif()
  # A target's BRUNQ_NO_SANITIZE property (checks, e.g. "null,alignment") leaves those checks out of its own
  # sources. It must follow -fsanitize on the command line, which would turn them back on, and a target's own
  # options come before those of what it links: so it is read here.
  target_compile_options(brunq_defaults INTERFACE
    -fsanitize=${BRUNQ_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer
    $<$<BOOL:$<TARGET_PROPERTY:BRUNQ_NO_SANITIZE>>:-fno-sanitize=$<TARGET_PROPERTY:BRUNQ_NO_SANITIZE>>)
  target_link_options(brunq_defaults INTERFACE -fsanitize=${BRUNQ_SANITIZE})
  # Address-sanitized programs link at a fixed address: as position-independent executables they spend about a
  # third of a CPU second at every start relocating the sanitizers' metadata, and CTest starts one per test.
  if(BRUNQ_SANITIZE MATCHES "address")
    target_link_options(brunq_defaults INTERFACE -no-pie)
  endif()
  # UBSan's vptr check sits in every standard-library inline function a program compiles; a program exports those
  # it shares with a system library, which then calls them on its own objects. The programs keep them to themselves
  # (cmake/own-std-copies.map), so the check sees only our objects.
  if(BRUNQ_SANITIZE MATCHES "undefined")
    target_link_options(brunq_defaults INTERFACE "LINKER:--version-script=${CMAKE_SOURCE_DIR}/cmake/own-std-copies.map")
    set_property(TARGET brunq_defaults APPEND PROPERTY INTERFACE_LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/own-std-copies.map)
  endif()
endif()

# Each library of ours compiles in batches of sources, one translation unit per batch: the heavy headers (Asio,
# JSON, fmt) are parsed and their templates generated once per batch, which halves the libraries' compile time.
# By default a library is one batch: the coroutine and handler templates its files share are generated once,
# about a quarter less than in batches of eight. Files of one batch share their file-local names: a library's
# files give theirs distinct names, and so do the files of one test program (BRUNQ_TEST_UNITY_BATCH=0 puts each
# program in one batch, which shows every clash).
option(BRUNQ_UNITY_BUILD "Compile each library of ours in batches of sources" ON)
set(BRUNQ_UNITY_BATCH 0 CACHE STRING "Sources per batch of a library's unity build (0: the whole library)")
set(BRUNQ_TEST_UNITY_BATCH 8 CACHE STRING "Sources per batch of a test program's unity build (0: one batch)")

# _brunq_unity(<target> <batch size>): the target compiles in batches when BRUNQ_UNITY_BUILD is on. A batch's own
# file includes its sources, so g++ takes each source for a header and reports (-Wsubobject-linkage) every
# file-local type, of an anonymous namespace or a lambda, that a coroutine frame or a template instantiated there
# holds. A source belongs to exactly one batch, so no such type is shared between translation units: batched
# targets leave that warning out, and file-by-file builds (BRUNQ_UNITY_BUILD=OFF) keep it for the real headers.
function(_brunq_unity target batch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${BRUNQ_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE ${batch})
  if(BRUNQ_UNITY_BUILD)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# brunq_module(<name> [LIBS ...]): a static library from every .cpp below src/<name>.
function(brunq_module name)
  cmake_parse_arguments(M "" "TARGET" "LIBS;EXCLUDE" ${ARGN})
  if(NOT M_TARGET)
    set(M_TARGET brunq_${name})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  add_library(${M_TARGET} STATIC ${srcs})
  target_link_libraries(${M_TARGET} PUBLIC brunq_defaults ${M_LIBS})
  _brunq_unity(${M_TARGET} ${BRUNQ_UNITY_BATCH})
endfunction()

# Sanitizer trees compile the test programs' own sources without optimisation: they drive our libraries, and
# optimising their templates (GoogleTest, Asio coroutines, JSON) was most of their compile time. There they also
# leave out UBSan, about a fifth of what remains: the code under test, our libraries, keeps every check, and a bad
# access in a test still ends it through AddressSanitizer. The checks are left out through the BRUNQ_NO_SANITIZE
# property (above), after the -fsanitize that turns them on.
set(BRUNQ_TEST_COMPILE_OPTIONS "")
set(BRUNQ_TEST_NO_SANITIZE "")
if(BRUNQ_SANITIZE)
  set(BRUNQ_TEST_COMPILE_OPTIONS -O0)
  if(BRUNQ_SANITIZE MATCHES "undefined")
    set(BRUNQ_TEST_NO_SANITIZE undefined)
  endif()
endif()

# The properties of every toolkit-window test (label "gui"). Under AddressSanitizer they run without
# LeakSanitizer: what it reports there is the toolkit's own (fontconfig's, GLib's and JavaScriptCore's caches, kept
# for the life of the process, with no frames of ours to tell them apart by).
set(BRUNQ_GUI_TEST_PROPERTIES LABELS gui)
if(BRUNQ_SANITIZE MATCHES "address")
  list(APPEND BRUNQ_GUI_TEST_PROPERTIES ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0")
endif()

# One precompiled header for every GoogleTest program: the test framework, JSON, fmt, the Asio core and the
# standard headers most tests include. brunq_test_pch builds it once with the programs' flags and definitions
# (brunq_base's usage requirements included) and each program reuses it; -Winvalid-pch warns if a program's
# flags stop matching. ccache caches these compiles only with the sloppiness set below.
option(BRUNQ_TEST_PCH "Compile the GoogleTest programs with one shared precompiled header" ON)
set(BRUNQ_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
  <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <fstream> <functional> <future> <map> <memory>
  <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <vector>)

function(_brunq_use_test_pch target)
  if(NOT BRUNQ_TEST_PCH)
    return()
  endif()
  if(NOT TARGET brunq_test_pch)
    set(src ${CMAKE_BINARY_DIR}/generated/brunq_test_pch.cpp)
    file(CONFIGURE OUTPUT ${src} CONTENT "// Compiles the shared precompiled header of the test programs.\n")
    add_library(brunq_test_pch OBJECT ${src})
    target_link_libraries(brunq_test_pch PRIVATE brunq_defaults brunq_base GTest::gtest GTest::gmock)
    target_compile_options(brunq_test_pch PRIVATE ${BRUNQ_TEST_COMPILE_OPTIONS} -pthread)
    set_target_properties(brunq_test_pch PROPERTIES BRUNQ_NO_SANITIZE "${BRUNQ_TEST_NO_SANITIZE}")
    # The same warnings as the programs that reuse the header (_brunq_unity).
    if(BRUNQ_UNITY_BUILD)
      target_compile_options(brunq_test_pch PRIVATE -Wno-subobject-linkage)
    endif()
    target_precompile_headers(brunq_test_pch PRIVATE ${BRUNQ_TEST_PCH_HEADERS})
    _brunq_ccache_pch_sloppiness(brunq_test_pch)
  endif()
  target_precompile_headers(${target} REUSE_FROM brunq_test_pch)
  # -pthread everywhere: it defines _REENTRANT, which some programs get from their libraries' pkg-config flags
  # and which must be defined alike for the header and its users.
  target_compile_options(${target} PRIVATE -pthread)
  _brunq_ccache_pch_sloppiness(${target})
endfunction()

# ccache leaves compiles that use a precompiled header uncached unless its sloppiness allows them.
function(_brunq_ccache_pch_sloppiness target)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
endfunction()

# In the sanitizer trees each GoogleTest program is one CTest test that runs all its tests in one process: the
# sanitizers' start and exit (shadow memory, registering every global, LeakSanitizer's scan at exit) cost about half
# a CPU second per process, paid once per GoogleTest test otherwise. Other trees register each GoogleTest test
# as its own CTest test (ctest -R picks one); in a sanitizer tree run the program with --gtest_filter instead.
if(BRUNQ_SANITIZE)
  set(_brunq_one_process ON)
else()
  set(_brunq_one_process OFF)
endif()
option(BRUNQ_TEST_ONE_PROCESS "One CTest test (and process) per GoogleTest program" ${_brunq_one_process})

# CTest starts the tests of highest COST first; a fresh tree has no timings of its own, so the programs that last
# minutes of real time (sound played at real-time pace, the headless shards) carry a COST of about their seconds:
# started first, they run beside the short ones instead of alone at the end.
#
# brunq_add_gtest(<name> SOURCES ... LIBS ... [SHARDS n]): a GoogleTest program registered with CTest, one CTest
# test per GoogleTest test (or per program, above; SHARDS splits a long program's tests among n processes there,
# which CTest runs side by side). A program made with add_executable instead must link brunq_defaults
# too: it carries the sanitizers' compile and link options, the fixed-address link of the address-sanitized trees
# included.
function(brunq_add_gtest name)
  cmake_parse_arguments(T "" "SHARDS" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE brunq_defaults ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${BRUNQ_TEST_COMPILE_OPTIONS})
  set_target_properties(${name} PROPERTIES BRUNQ_NO_SANITIZE "${BRUNQ_TEST_NO_SANITIZE}")
  _brunq_unity(${name} ${BRUNQ_TEST_UNITY_BATCH})
  _brunq_use_test_pch(${name})
  if(BRUNQ_TEST_ONE_PROCESS AND T_SHARDS GREATER 1)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}.shard${i} COMMAND ${name})
      set_tests_properties(${name}.shard${i} PROPERTIES TIMEOUT 900 ${T_PROPERTIES})
      set_property(TEST ${name}.shard${i} APPEND PROPERTY ENVIRONMENT GTEST_TOTAL_SHARDS=${T_SHARDS} GTEST_SHARD_INDEX=${i})
    endforeach()
  elseif(BRUNQ_TEST_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 ${T_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
  endif()
endfunction()

# brunq_add_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program (make bench runs them all).
function(brunq_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE brunq_defaults ${B_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY BRUNQ_BENCHES bench_${name})
endfunction()
