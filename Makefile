# Entry points: `make test` installs what is missing, builds and runs every
# test; `make build` only builds; `make bench` builds the benchmarks;
# `make run` builds the single-file recognizer and the demo model and
# recognises the demo sample.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
DEMO_DIR = $(BUILD_DIR)/testdata/demo

.PHONY: test build bench run deps configure clean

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

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ostrel demo_model
	$(BUILD_DIR)/engine/online/ostrel \
	  --morwick_config=$(DEMO_DIR)/morwick.ascii_proto \
	  --morwick_path=$(DEMO_DIR) --wave_file=$(DEMO_DIR)/sample.wav

clean:
	rm -rf $(BUILD_DIR)
