# The commands of the README: `make run`, `make test`, `make bench` and `make package` (the .deb).
BUILD_DIR ?= build/release
JOBS ?= $(shell nproc)
# Extra configure options; `make test` adds -DCORVANE_WERROR=ON (and so does CI through it).
CMAKE_OPTIONS ?=

.PHONY: run test bench build deps package clean fuzz sanitizers load

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_OPTIONS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/demo $(BUILD_DIR)

# The team's builds treat warnings as errors; a user's `make run` does not.
test: CMAKE_OPTIONS += -DCORVANE_WERROR=ON
test: build
	bash scripts/check-format
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

package: build
	cmake --build $(BUILD_DIR) --target package

# Benchmarks, each figure beside its reference; not part of `make test`.
bench:
	bash bench/run $(abspath build/bench)

# Every fuzz target under AFL++ for FUZZ_SECONDS (default 60) each.
fuzz: deps
	bash scripts/fuzz

# The whole suite under ASan+UBSan and the server, process and context tests under TSan.
sanitizers: deps
	bash scripts/ci-sanitizers

# Load on the console for LOAD_SECONDS (default 60) per phase.
load: build
	bash scripts/load $(BUILD_DIR)

clean:
	rm -rf build
