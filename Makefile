# The two commands of the README: `make demo` and `make test`. Both install what is missing first.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
# The fuzzing time of `make fuzz` in all, shared out among the targets.
FUZZ_SECONDS ?= 300

.PHONY: all deps build demo test run fuzz bench package install clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	bash scripts/demo.sh $(BUILD)

test: build
	bash scripts/run-tests.sh $(BUILD) $(JOBS)
	$(MAKE) --no-print-directory fuzz

# The parsers of card data under AddressSanitizer, fed arbitrary input by libFuzzer for a bounded time.
fuzz: deps
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARRIX_SANITIZE=ON \
	  -DQUARRIX_FUZZ=ON -DQUARRIX_GUI=OFF -DQUARRIX_BENCH=OFF -DQUARRIX_TESTS=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	bash scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

run: build
	bash scripts/demo.sh $(BUILD) --card-only
	$(BUILD)/app/quarrix $(BUILD)/demo/sample-card.img

bench: build
	bash bench/run.sh $(BUILD)

# A Debian package of the programs, their manual pages, completion and desktop entry: $(BUILD)/packages/.
package: build
	cmake --build $(BUILD) --target package

# Installs into PREFIX (default /usr/local); `make install PREFIX=$$HOME/.local` needs no root.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
