# Front door: `make run` and `make test` set up a fresh machine themselves.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test test-native test-unit test-pages test-e2e test-bench bench contracts clean

deps:
	@scripts/bootstrap

# Ninja: the tests' sources compile beside the core instead of after it.
# A build folder that an older checkout made with makefiles is set up anew.
build: deps
	@if grep -qs '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$$' $(BUILD)/CMakeCache.txt; then \
	  rm -rf $(BUILD)/CMakeCache.txt $(BUILD)/CMakeFiles; fi
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-client

# The last tier runs every benchmark at its smoke size (the build makes their executables too).
test: build
	@scripts/run-tests

# Single tiers, for working on one of them (after `make build`).
test-native:
	@scripts/netns-run scripts/with-session ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
test-unit:
	@node --test tests/ui/unit/
# Page files side by side, a chromium each; end-to-end files each in a
# network namespace and session of their own (they use the client's fixed ports).
TEST_JOBS ?= $(shell n=$$(( $$(nproc) / 2 )); echo $$(( n > 1 ? n : 1 )))
test-pages:
	@scripts/netns-run node --import=./tests/time-limit.mjs --test --test-force-exit --test-timeout=1200000 \
	  --test-concurrency=$(TEST_JOBS) tests/ui/pages/
test-e2e:
	@scripts/test-apart -j $(TEST_JOBS) tests/e2e/*.test.mjs
test-bench:
	@BENCH_SMOKE=1 scripts/netns-run scripts/with-session bench/run

# Benchmarks at full size: a table of their figures (bench/README.md).
bench: build
	@scripts/netns-run scripts/with-session bench/run

# Re-renders the contract documents of contracts/ into ui/ (commit the result).
contracts:
	@cmake --build $(BUILD) --target kelvo-render-contracts
	@$(BUILD)/kelvo-render-contracts . ui

clean:
	rm -rf $(BUILD)
