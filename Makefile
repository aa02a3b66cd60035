# Thin wrappers over CMake and CTest; see README.md.
JOBS ?= $(shell nproc)
DATA_DIR ?= ./data
TEST_DIR := build/test
RELEASE_DIR := build/release
FUZZ_DIR := build/fuzz
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 180
CMAKE_FLAGS :=
ifeq ($(CI),true)
CMAKE_FLAGS += -DKORVEL_WERROR=ON
endif

.PHONY: deps build run test bench fuzz clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target korvel-sync-server

# The program names its first-run setup page only in its log file; the terminal is told as well.
run: build
	@test -e "$(DATA_DIR)/config.json" || echo "first run: open http://127.0.0.1:8788 — the one-time token is in $(DATA_DIR)/setup-token.txt"
	$(RELEASE_DIR)/korvel-sync-server --data-dir $(DATA_DIR) run

test: deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF -DKORVEL_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	./bench/run $(RELEASE_DIR)

# Every fuzz target for FUZZ_SECONDS, one after the other; the inputs each run finds are kept in
# $(FUZZ_DIR)/runs/<target>/ and read again by the next run.
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	@set -e; for binary in $(FUZZ_DIR)/fuzzers/*_fuzz; do \
	  name=$$(basename $$binary _fuzz); \
	  echo "== $$name: $(FUZZ_SECONDS) s"; \
	  ./tests/fuzz/run-fuzz $$binary tests/fuzz/corpus/$$name $(FUZZ_SECONDS) $(FUZZ_DIR)/runs --keep; \
	done

clean:
	rm -rf build
