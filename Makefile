# The two commands of the README: `make run` builds and starts Vire, `make test` builds and runs
# every test. Both install what they need first.
BUILD ?= build
SAN_BUILD ?= build-sanitize
THREAD_BUILD ?= build-thread
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
# Line tables are all a sanitizer's report needs; full debug information made those builds a fifth
# slower.
CHECKED_BUILD_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1

.PHONY: setup configure build run test test-sanitize test-thread test-fuzz clean

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/vire

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Unit and integration tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: setup
	cmake -S . -B $(SAN_BUILD) $(CHECKED_BUILD_FLAGS) -DVIRE_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS) --target vire_unit_tests vire_integration_tests
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) -L "unit|integration"

# The same tests under ThreadSanitizer, quiet only about the libraries in tests/tsan.supp.
test-thread: setup
	cmake -S . -B $(THREAD_BUILD) $(CHECKED_BUILD_FLAGS) -DVIRE_THREAD_SANITIZE=ON
	cmake --build $(THREAD_BUILD) -j $(JOBS) --target vire_unit_tests vire_integration_tests
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --test-dir $(THREAD_BUILD) --output-on-failure -j $(JOBS) -L "unit|integration"

# The libFuzzer targets (tests/fuzz), built with clang, each run for a minute over a copy of its
# seeds, as many at once as there are jobs.
test-fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) $(CHECKED_BUILD_FLAGS) -DCMAKE_CXX_COMPILER=clang++ \
		-DVIRE_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target vire_fuzzers
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS) -L fuzz

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(THREAD_BUILD) $(FUZZ_BUILD)
