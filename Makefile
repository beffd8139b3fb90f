# The two everyday commands: `make run` and `make test`. Both install what is
# missing first, so they work on a fresh Debian 12 machine.
.PHONY: run test deps deps-test build build-debug bench fuzz format clean web docs

deps:
	@scripts/install-deps

# The npm packages of the test suites and the web build come only with them.
deps-test:
	@scripts/install-deps --test-tools

# Ninja's progress stays out of the way (--quiet); the compilers' warnings
# and errors are still printed.
build: deps
	cmake --preset release >/dev/null
	@echo "build: compiling build/release/kestrune (warnings and errors appear below)"
	@cmake --build --preset release -- --quiet

build-debug: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug

run: build
	scripts/run-dev

test: deps-test build-debug
	scripts/run-tests

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench

# Every fuzz target at once, FUZZ_SECONDS each (default 60).
fuzz: deps
	scripts/fuzz

# Rebuilds the administration application into dist/ (commit the result: the
# C++ build embeds dist/ as it stands and needs no Node).
web: deps-test
	cd web && npm run build

# Regenerates the embedded documentation from the routers and the docs.json
# files beside the handlers; commit the result (a test checks it is current).
docs: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug --target kestrune_docgen
	build/debug/kestrune_docgen . generated

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
