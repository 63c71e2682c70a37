# make run  : install what is missing, build the program and the stand-ins of the development configuration
#             (the web build and the CMake configure only when something changed), start the stand-in service
#             and the program against it, apart from the user's desktop (scripts/run-dev.sh).
# make test : install, build, run every test once, all in one tree built with AddressSanitizer and
#             UndefinedBehaviorSanitizer (build-asan): the tests of our C++, the web suites (label "web") and the
#             tests of the real toolkit windows on private X servers and Wayland desktops (label "gui"). In three
#             steps: what the web suites run (the stand-in and brunq-headless, which need nearly every library);
#             the web suites beside the rest of the build, which runs at idle priority and so takes only the
#             processor time they leave (they wait on browsers and timers much of the time); every other test, the
#             programs that play sound at real-time pace (label "realtime") in a CTest of their own beside the rest.
# make build-test: the plain tree (build-test: no sanitizers, no optimisation), every test program and the
#             benchmarks, for quick runs of single tests while working; `make test` does not use it.
# make tsan : the base tests (and the recorder tests) under ThreadSanitizer (build-tsan).
# make bench: the optimised build of the benchmarks (build-bench, -O2), then the benchmarks.
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
BENCH_BUILD_DIR ?= build-bench
JOBS ?= $(shell nproc)
# Tests at once in the last step of `make test`: the sanitizer tree's tests wait on sound servers, browsers and
# timers most of the time (two at once on two cores kept them busy less than half the time), so two a processor.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

# Sanitizer trees: debug information and assertions. Any report fails the program (and its test); only
# third-party leaks and races are suppressed, from the files in tests/sanitizers.
# Line tables only (-g1): enough for stacks and sanitizer reports, and about half the compile time of -g.
# The AddressSanitizer tree builds without optimisation: -O1 doubled our libraries' compile time (a fifth of the
# whole build) and saved its tests about a twentieth of their time. The ThreadSanitizer tree keeps -O1.
# The test programs' own sources (and the tests' support library) build at -O0, with one shared precompiled header
# (cmake/BrunqHelpers.cmake); every tree compiles each library of ours as one source and each test program in
# batches of eight sources (a unity build, about half the compile time; -DBRUNQ_UNITY_BUILD=OFF compiles file by
# file), and the address-sanitized tree builds the stand-ins uninstrumented. Every tree links with lld (installed
# by deps), and the AddressSanitizer tree's programs as fixed-address executables, which start faster; there each
# test program is one CTest test, one process.
sanitizer_flags = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="$(1) -g1" -DCMAKE_CXX_FLAGS_DEBUG="$(1) -g1"
SANITIZER_FLAGS := $(call sanitizer_flags,-O1)
ASAN_FLAGS := $(call sanitizer_flags,-O0)
# The plain test tree: no optimisation (about a third less compile time than -O2), line tables, no assertions.
TEST_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG"
# The benchmarks' tree measures the code as it ships: optimised.
BENCH_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# The test, sanitizer and benchmark trees fail on any compiler warning (BRUNQ_WERROR); a user's build shows them.
WERROR := -DBRUNQ_WERROR=ON
SUPPRESSIONS := $(CURDIR)/tests/sanitizers
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:detect_invalid_pointer_pairs=0 \
  LSAN_OPTIONS=suppressions=$(SUPPRESSIONS)/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(SUPPRESSIONS)/ubsan.supp
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(SUPPRESSIONS)/tsan.supp
# The scheduling class of a build that must not slow the suites running beside it: idle processor and disk
# priority (util-linux's chrt and ionice), or the lowest nice value where those are refused.
IDLE_PRIORITY := $(shell if chrt --idle 0 true 2>/dev/null && ionice -c 3 true 2>/dev/null; then \
  echo chrt --idle 0 ionice -c 3; else echo nice -n 19; fi)
# The web suites: they run the stand-in and brunq-headless (ASAN_WEB_TARGETS), beside the rest of the build.
WEB_LABEL := '^web$$'
REALTIME_LABEL := '^realtime$$'
# The sanitizer tree's CTest, with the options every run of it takes.
ASAN_CTEST = cd $(ASAN_BUILD_DIR) && $(ASAN_ENV) ctest --output-on-failure --timeout 900
ASAN_WEB_TARGETS := brunq-standin brunq-headless

.PHONY: all deps web build build-run configure-test build-test run test configure-asan build-asan build-asan-web \
  build-asan-all test-asan run-asan run-asan-web run-asan-rest run-asan-realtime \
  run-asan-others tsan build-tsan bench clean

all: build

deps:
	./scripts/install-deps.sh

web: deps
	@if [ -f web/package.json ]; then cd web && npm run build; fi

build: web
	cmake -S . -B $(BUILD_DIR) -G Ninja -DBRUNQ_ENVIRONMENT=development -DBRUNQ_TEST_BUILD=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what the demo runs; web/dist and the configure step are remade only when out of date. The stand-in is built
# first, so that it is ready when the program is: in one build its two largest sources would start last. A first
# run says what is coming before anything else: on a fresh machine the packages alone take minutes.
build-run:
	@if [ ! -x $(BUILD_DIR)/src/app/brunq ] || [ ! -x $(BUILD_DIR)/tools/standin/brunq-standin ]; then \
	  echo "make run: a first run checks the packages it needs and installs what is missing, then builds the web"; \
	  echo "make run: pages, the stand-in service (brunq-standin) and the program (brunq): about 10 to 20 minutes"; \
	  echo "make run: with $(JOBS) jobs (longer on a busy machine); later runs rebuild only what changed."; \
	fi
	@$(MAKE) --no-print-directory deps
	@if [ -f web/package.json ]; then cd web && node e2e/ensure-build.mjs --product; fi
	@[ -f $(BUILD_DIR)/build.ninja ] || \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DBRUNQ_ENVIRONMENT=development -DBRUNQ_TEST_BUILD=ON
	cmake --build $(BUILD_DIR) -j $(JOBS) --target brunq-standin
	cmake --build $(BUILD_DIR) -j $(JOBS) --target brunq

run: build-run
	./scripts/run-dev.sh $(BUILD_DIR)

configure-test: web
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DBRUNQ_ENVIRONMENT=development -DBRUNQ_TEST_BUILD=ON -DBRUNQ_BUILD_BENCH=ON \
	  $(TEST_FLAGS) $(WERROR)

# Everything: every test program and the benchmarks.
build-test: configure-test
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

# Three steps (above): the web suites' programs; the web suites beside the rest of the sanitizer tree's build (at
# idle priority, ASAN_PRIORITY); every other test.
test:
	@$(MAKE) --no-print-directory configure-asan
	@$(MAKE) --no-print-directory build-asan-web
	@$(MAKE) --no-print-directory -j2 run-asan-web build-asan-all ASAN_PRIORITY="$(IDLE_PRIORITY)"
	@$(MAKE) --no-print-directory run-asan-rest

configure-asan: web
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DBRUNQ_ENVIRONMENT=development -DBRUNQ_TEST_BUILD=ON \
	  -DBRUNQ_SANITIZE=address,undefined $(ASAN_FLAGS) $(WERROR)

# Sanitized programs run while building when test discovery is on (BRUNQ_TEST_ONE_PROCESS=OFF), so the options
# apply to the build. build-asan-web and build-asan-all build a tree already configured: `make test` runs the
# latter beside the web suites, whose test list a configure step would write anew.
build-asan: configure-asan
	@$(MAKE) --no-print-directory build-asan-all

build-asan-web:
	$(ASAN_ENV) cmake --build $(ASAN_BUILD_DIR) -j $(JOBS) --target $(ASAN_WEB_TARGETS)

build-asan-all:
	$(ASAN_ENV) $(ASAN_PRIORITY) cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)

test-asan: build-asan
	@$(MAKE) --no-print-directory run-asan

# The sanitizer tree's tests, on a tree already built: all of them, the web suites, or all but the web suites.
run-asan:
	$(ASAN_CTEST) -j $(JOBS)

run-asan-web:
	$(ASAN_CTEST) -j $(JOBS) -L $(WEB_LABEL)

# All but the web suites: the programs that play sound at real-time pace for minutes (label "realtime") in a
# CTest of their own beside the others. In one CTest they waited for two free places each (PROCESSORS 2) while the
# short tests took every place that came free, and so ran last, nearly alone: a third of the step on two cores.
run-asan-rest:
	@$(MAKE) --no-print-directory -j2 run-asan-realtime run-asan-others

run-asan-realtime:
	$(ASAN_CTEST) -j $(TEST_JOBS) -L $(REALTIME_LABEL)

run-asan-others:
	$(ASAN_CTEST) -j $(TEST_JOBS) -LE '^(web|realtime)$$'

build-tsan: web
	cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DBRUNQ_ENVIRONMENT=development -DBRUNQ_TEST_BUILD=ON \
	  -DBRUNQ_SANITIZE=thread $(SANITIZER_FLAGS)
	$(TSAN_ENV) cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target brunq_tsan_tests

tsan: build-tsan
	cd $(TSAN_BUILD_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 900 -L '^tsan$$'

bench: web
	cmake -S . -B $(BENCH_BUILD_DIR) -G Ninja -DBRUNQ_ENVIRONMENT=development -DBRUNQ_TEST_BUILD=ON -DBRUNQ_BUILD_BENCH=ON \
	  $(BENCH_FLAGS) $(WERROR)
	cmake --build $(BENCH_BUILD_DIR) -j $(JOBS)
	./scripts/run-bench.sh $(BENCH_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(BENCH_BUILD_DIR)
