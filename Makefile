# Thin wrappers over CMake and CTest; see README.md.
JOBS ?= $(shell nproc)
DATA_DIR ?= ./data
TEST_DIR := build/test
RELEASE_DIR := build/release
CMAKE_FLAGS :=
ifeq ($(CI),true)
CMAKE_FLAGS += -DKORVEL_WERROR=ON
endif

.PHONY: deps build run test bench clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target korvel-sync-server

run: build
	$(RELEASE_DIR)/korvel-sync-server --data-dir $(DATA_DIR) run

test: deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF -DKORVEL_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	./bench/run $(RELEASE_DIR)

clean:
	rm -rf build
