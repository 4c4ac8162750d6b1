# Entry points: `make test` installs what is missing, builds and runs every
# test; `make build` only builds; `make bench` builds the benchmarks.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: test build bench deps configure clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks

clean:
	rm -rf $(BUILD_DIR)
