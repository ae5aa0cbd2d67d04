# Thin wrapper over CMake; see README.md.
.PHONY: setup build run test bench clean

setup:
	scripts/setup.sh

build: setup
	scripts/build.sh build plain

run: setup
	scripts/run.sh

test: setup
	scripts/test.sh

bench: build
	for b in build/bench/bench_*; do $$b; done

clean:
	rm -rf build build-san build-tsan
