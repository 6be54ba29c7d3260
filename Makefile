# Front door: `make run` and `make test` set up a fresh machine themselves.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test test-native test-unit test-pages test-e2e bench contracts clean

deps:
	@scripts/bootstrap

build: deps
	@cmake -S . -B $(BUILD) -G "Unix Makefiles" >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-client

test: build
	@scripts/run-tests

# Single tiers, for working on one of them (after `make build`).
test-native:
	@scripts/netns-run scripts/with-session ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
test-unit:
	@node --test tests/ui/unit/
test-pages:
	@scripts/netns-run node --test --test-concurrency=1 tests/ui/pages/
test-e2e:
	@scripts/netns-run scripts/with-session node --test --test-concurrency=1 tests/e2e/

# Benchmarks (not part of `make test`): each prints its ratio.
bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target kelvo-bench-startup kelvo-bench-gateway kelvo-bench-avv-validate
	@scripts/netns-run scripts/with-session bench/run

# Re-renders the contract documents of contracts/ into ui/ (commit the result).
contracts:
	@cmake --build $(BUILD) --target kelvo-render-contracts
	@$(BUILD)/kelvo-render-contracts . ui

clean:
	rm -rf $(BUILD)
