# The two commands of the README: `make run` builds and starts Vire, `make test` builds and runs
# every test. Both install what they need first.
BUILD ?= build
SAN_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test test-sanitize clean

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
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIRE_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS) --target vire_unit_tests vire_integration_tests
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) -L "unit|integration"

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
