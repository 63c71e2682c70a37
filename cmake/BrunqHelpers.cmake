# Common compile settings for every target of ours.
add_library(brunq_defaults INTERFACE)
target_compile_options(brunq_defaults INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_include_directories(brunq_defaults INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(brunq_defaults INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BRUNQ_ENVIRONMENT_ID=${BRUNQ_ENVIRONMENT_ID}
  $<$<BOOL:${BRUNQ_TEST_BUILD}>:BRUNQ_TEST_BUILD=1>)

# BRUNQ_SANITIZE: compile and link every target of ours with these sanitizers. Any report ends the program
# with an error (UBSan included), so a finding fails its test.
if(BRUNQ_SANITIZE)
  if(BRUNQ_SANITIZE MATCHES "thread" AND BRUNQ_SANITIZE MATCHES "address|leak|memory")
    message(FATAL_ERROR "BRUNQ_SANITIZE: thread cannot be combined with ${BRUNQ_SANITIZE}")
  endif()
  target_compile_options(brunq_defaults INTERFACE
    -fsanitize=${BRUNQ_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(brunq_defaults INTERFACE -fsanitize=${BRUNQ_SANITIZE})
endif()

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
endfunction()

# brunq_add_gtest(<name> SOURCES ... LIBS ...): a GoogleTest program registered with CTest.
function(brunq_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE brunq_defaults ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()

# brunq_add_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program (make bench runs them all).
function(brunq_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE brunq_defaults ${B_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY BRUNQ_BENCHES bench_${name})
endfunction()
