# make run  : install what is missing, build the development configuration, start the stand-in service and
#             the program against it.
# make test : install, build, run every test.
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
JOBS ?= $(shell nproc)

.PHONY: all deps web build build-test run test bench clean

all: build

deps:
	./scripts/install-deps.sh

web: deps
	@if [ -f web/package.json ]; then cd web && npm run build; fi

build: web
	cmake -S . -B $(BUILD_DIR) -G Ninja -DBRUNQ_ENVIRONMENT=development -DBRUNQ_TEST_BUILD=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./scripts/run-dev.sh $(BUILD_DIR)

build-test: web
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DBRUNQ_ENVIRONMENT=development -DBRUNQ_TEST_BUILD=ON -DBRUNQ_BUILD_BENCH=ON
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

test: build-test
	cd $(TEST_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build-test
	./scripts/run-bench.sh $(TEST_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR)
