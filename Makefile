# The commands of the README: `make run`, `make test` and `make bench`.
BUILD_DIR ?= build/release
JOBS ?= $(shell nproc)

.PHONY: run test bench build deps clean fuzz sanitizers load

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
