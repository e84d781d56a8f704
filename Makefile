# make run: build and start Tarnwick.  make test: build and run every test.
# Both install what is missing first (scripts/setup); the tests also need kubectl.
JOBS ?= $(shell nproc)
RELEASE := build/release
TESTBUILD := build/asan

.PHONY: run test setup build build-test test-cpp test-page test-e2e bench clean

setup:
	@bash scripts/setup

build: setup
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS) --target tarnwick

run: build
	$(RELEASE)/core/entry/tarnwick

build-test:
	@bash scripts/setup --tests
	@cmake -S . -B $(TESTBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_TESTS=ON >/dev/null
	@cmake --build $(TESTBUILD) -j $(JOBS)

test: build-test
	@bash scripts/test-all $(TESTBUILD)

bench:
	@bash scripts/setup --tests
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_TESTS=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@bash scripts/bench-all build/bench

clean:
	rm -rf build frontend/dist
