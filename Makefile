# The two everyday commands: `make serve` and `make test`. Everything else is a helper.
JOBS ?= $(shell nproc)
.PHONY: deps build asan serve test test-release test-asan package system-test bench stress fuzz sanitize format format-check tidy clean

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

# Only the daemon is built; a configured tree is kept as it is (ninja reconfigures it when needed).
serve: deps
	@test -f build/release/build.ninja || cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target lumaris
	build/release/src/lumaris serve

test-release: build
	ctest --preset release

test-asan: asan
	ctest --preset asan

# The release suite first, then the same suite under the sanitizers; ctest's summary closes the run.
test: test-release test-asan

sanitize: test-asan

# The Debian package of the release build: build/release/lumaris_<version>_<arch>.deb.
package: build
	@cmake --build --preset release --target package

# The package in a booted minimal Debian 12 container with its own systemd (needs root): one PASS
# or FAIL line per check, then the count.
system-test: package
	@tests/system/system-test.sh build/release

bench: build
	@scripts/bench

# Not part of `make test`: a few minutes of abusive clients against the release binary and nginx.
stress: build
	@bench/load/run stress

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	@scripts/fuzz

# Every C++ file as .clang-format lays it out: `format` applies it; `format-check` changes nothing
# and fails, naming each file and line that differs.
format: deps
	@git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i

format-check: deps
	@git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

# clang-tidy with the checks of .clang-tidy over every source; a finding fails it.
tidy: deps
	@JOBS=$(JOBS) scripts/tidy

clean:
	rm -rf build
