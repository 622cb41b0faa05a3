# Entry points for people: `make run` and `make test` install what is missing,
# build, and then start the app or run the whole suite headless.
SANITIZE ?= OFF
# A sanitizer build (SANITIZE=address or SANITIZE=thread) lives in its own
# folder, so switching never rebuilds the ordinary one.
BUILD_DIR ?= build$(if $(filter-out OFF,$(SANITIZE)),-$(SANITIZE))
JOBS ?= $(shell nproc)

CMAKE_FLAGS = -DKESTROVA_SANITIZE=$(SANITIZE)

.PHONY: all deps configure build run test bench package package-check format clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/app/kestrova

test: build
	@scripts/run-tests.sh $(BUILD_DIR)

bench: build
	@scripts/run-bench.sh $(BUILD_DIR)

# The Debian package, as $(BUILD_DIR)/kestrova_<version>_amd64.deb.
package: build
	@cmake --build $(BUILD_DIR) --target package

# Installs the package into a fresh system root, runs it there, removes it
# and checks nothing is left behind (slow: not part of `make test`).
package-check: package
	@scripts/package-check.sh $(BUILD_DIR)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
