# The commands of the README: `make run`, `make test` and `make bench`.
BUILD_DIR ?= build/release
JOBS ?= $(shell nproc)

.PHONY: run test bench build deps clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/demo $(BUILD_DIR)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Benchmarks, each figure beside its reference; not part of `make test`.
bench:
	bash bench/run $(abspath build/bench)

clean:
	rm -rf build
