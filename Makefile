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
# `make install`: where the binary, the service unit and its system user's entry go.
PREFIX ?= /usr/local
DESTDIR ?=
BINDIR ?= $(PREFIX)/bin
# systemd looks for units and sysusers.d entries under /usr and /usr/local, else only in /etc.
SYSTEMD_PREFIX = $(if $(filter /usr /usr/local,$(PREFIX)),$(PREFIX)/lib,/etc)
UNITDIR ?= $(SYSTEMD_PREFIX)/systemd/system
SYSUSERSDIR ?= $(SYSTEMD_PREFIX)/sysusers.d
BINARY ?= $(RELEASE_DIR)/korvel-sync-server

.PHONY: deps deps-test build run install test bench fuzz clean

# Only what building and running need; the test tools come with `make test`.
deps:
	@./scripts/install-deps --run

deps-test:
	./scripts/install-deps

# Configured once; afterwards the build itself configures again when a CMake file changed. A
# binary newer than every file it is built from is taken as it is: even a build with nothing to
# do walks every target for seconds, and `make run` pays for it on each restart.
BUILT_FROM := src assets cmake CMakeLists.txt
build: deps
	@test -f $(RELEASE_DIR)/CMakeCache.txt || \
	  cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF $(CMAKE_FLAGS)
	@test -x $(RELEASE_DIR)/korvel-sync-server -a -z "$$(find $(BUILT_FROM) -newer $(RELEASE_DIR)/korvel-sync-server -print -quit)" || \
	  cmake --build $(RELEASE_DIR) -j $(JOBS) --target korvel-sync-server

# The program names its first-run setup page and its address only in its log file; the terminal
# is told as well. The address comes from config.json (defaults for members it leaves out).
run: build
	@if [ -e "$(DATA_DIR)/config.json" ]; then \
	  settings=$$(tr -d '\n' < "$(DATA_DIR)/config.json"); \
	  member() { printf '%s' "$$settings" | sed -n 's/.*"'"$$1"'"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p'; }; \
	  listen=$$(member listen); public=$$(member public_url | sed 's:/*$$::'); scheme=http; \
	  [ -z "$$(member tls_cert)" ] || scheme=https; \
	  echo "service: listening on $$scheme://$${listen:-127.0.0.1:8787} — the console is $${public:-http://127.0.0.1:8787}/admin"; \
	else \
	  echo "first run: open http://127.0.0.1:8788 — the one-time token is in $(DATA_DIR)/setup-token.txt"; \
	fi
	$(RELEASE_DIR)/korvel-sync-server --data-dir $(DATA_DIR) run

# The binary, the systemd unit (its ExecStart naming BINDIR) and the entry of its system user.
# Without DESTDIR the user is created at once; the unit is then loaded by `systemctl
# daemon-reload` (see README.md, "Running as a service").
install: build
	install -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(UNITDIR) $(DESTDIR)$(SYSUSERSDIR)
	install -m 0755 $(BINARY) $(DESTDIR)$(BINDIR)/korvel-sync-server
	sed 's|@BINDIR@|$(BINDIR)|g' dist/korvel-sync.service.in > $(DESTDIR)$(UNITDIR)/korvel-sync.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/korvel-sync.service
	install -m 0644 dist/korvel-sync.sysusers $(DESTDIR)$(SYSUSERSDIR)/korvel-sync.conf
	@if [ -n "$(DESTDIR)" ]; then :; \
	elif command -v systemd-sysusers >/dev/null; then systemd-sysusers $(SYSUSERSDIR)/korvel-sync.conf; \
	else echo "create the system user korvel-sync (home /var/lib/korvel-sync) before starting the service"; fi

test: deps-test
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: deps-test
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF -DKORVEL_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	./bench/run $(RELEASE_DIR)

# Every fuzz target for FUZZ_SECONDS, one after the other; the inputs each run finds are kept in
# $(FUZZ_DIR)/runs/<target>/ and read again by the next run.
fuzz: deps-test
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
