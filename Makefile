# The two everyday commands: `make run` and `make test`. Both install what is
# missing first, so they work on a fresh Debian 12 machine.
.PHONY: run test deps build build-debug bench fuzz format clean web docs

deps:
	@scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

build-debug: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug

run: build
	scripts/run-dev

test: build-debug
	scripts/run-tests

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench

# Every fuzz target at once, FUZZ_SECONDS each (default 60).
fuzz: deps
	scripts/fuzz

# Rebuilds the administration application into dist/ (commit the result: the
# C++ build embeds dist/ as it stands and needs no Node).
web: deps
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
