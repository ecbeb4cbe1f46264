# The two commands of the README: `make demo` and `make test`. Both install what is missing first.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
# The fuzzing time of `make fuzz` in all, shared out among the targets.
FUZZ_SECONDS ?= 300

.PHONY: all deps build demo test run sanitize tsan asan-quick fuzz-config fuzz bench package install clean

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
	$(MAKE) --no-print-directory sanitize
	$(MAKE) --no-print-directory fuzz

# The sanitizers over chosen tests, within the CI's time: the threaded paths under ThreadSanitizer,
# and the parsers and single-file paths under AddressSanitizer in the fuzz build (the whole suite
# under AddressSanitizer is the asan preset: cmake --preset asan, then ctest --preset asan).
TSAN_TESTS = test_threads_agree test_read_strategy test_entropy test_render_check test_digest_batch
# (slowest first, so they start first; test_writers, 150 s under ASan, is left to the asan preset)
ASAN_TESTS = test_original_names test_sha256_lanes test_report test_reassembly test_tiff_extent \
  test_raw_formats test_iso_formats test_jpeg_scan_decoder test_data_walk test_filesystems \
  test_container_scan test_md5_lanes test_partitions test_vote test_candidate test_boot_record \
  test_header_walk test_drive_io test_cluster_list test_gap_carving test_bad_sectors
SANITIZE_ENV = QUARRIX_PHOTO_CACHE=$(abspath $(BUILD))/test-cache/photos

sanitize: tsan asan-quick

tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARRIX_TSAN=ON \
	  -DQUARRIX_GUI=OFF -DQUARRIX_BENCH=OFF -DQUARRIX_TESTS=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS) quarrix-cli
	$(SANITIZE_ENV) bash scripts/run-sanitized.sh $(TSAN_BUILD) $(JOBS) $(TSAN_TESTS)

asan-quick: fuzz-config
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(ASAN_TESTS) quarrix-cli
	$(SANITIZE_ENV) bash scripts/run-sanitized.sh $(FUZZ_BUILD) $(JOBS) $(ASAN_TESTS)

fuzz-config: deps
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARRIX_SANITIZE=ON \
	  -DQUARRIX_FUZZ=ON -DQUARRIX_GUI=OFF -DQUARRIX_BENCH=OFF -DQUARRIX_TESTS=ON

# The parsers of card data under AddressSanitizer, fed arbitrary input by libFuzzer for a bounded time.
fuzz: fuzz-config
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
	rm -rf $(BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
