// The block-size vote: one 512-byte read per sector, so its speed is the speed of those reads.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "override/override_view.h"
#include "override/vote.h"
#include "platform/posix_volume.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/test_volumes.h"

namespace {

using namespace quarrix;

void markJpeg(std::vector<std::uint8_t>& bytes, Sector at) {
    bytes[at * kSectorSize] = 0xFF, bytes[at * kSectorSize + 1] = 0xD8, bytes[at * kSectorSize + 2] = 0xFF;
}

void runVote(benchmark::State& state, ScanState& s) {
    fixtures::FakeHost host;
    OverrideFields view;
    std::int64_t sectors = 0;
    for (auto _ : state) {
        getblocksize(s, host, view);
        sectors += s.currentSector - 1;
    }
    state.SetItemsProcessed(sectors);
    state.SetBytesProcessed(sectors * kSectorSize);
}

// A card without photos: the vote reads every sector of the area.
void BM_VoteMemoryNoHits(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    ScanState s;
    s.driveHandle.attach(std::make_unique<fixtures::MemoryVolume>(std::vector<std::uint8_t>(n * kSectorSize, 0x5A)));
    s.scanArea = n;
    runVote(state, s);
}
BENCHMARK(BM_VoteMemoryNoHits)->Arg(262144)->Unit(benchmark::kMillisecond);

// The same through an image file read with pread (page-cached after the first run).
void BM_VoteImageFileNoHits(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    char path[] = "/tmp/quarrix-bench-vote-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || ftruncate(fd, n * kSectorSize) != 0) {
        state.SkipWithError("cannot make the image file");
        return;
    }
    close(fd);
    std::string err;
    auto volume = platform::PosixVolume::open(path, err);
    unlink(path);
    if (!volume) {
        state.SkipWithError(err.c_str());
        return;
    }
    ScanState s;
    s.driveHandle.attach(std::move(volume));
    s.scanArea = n;
    runVote(state, s);
}
BENCHMARK(BM_VoteImageFileNoHits)->Arg(262144)->Unit(benchmark::kMillisecond);

// A 2 GiB area with photo starts every 64 sectors from 8192: the vote ends at the 49th, having read
// 11,264 of 4,194,304 sectors.
void BM_VoteStopsAtTheFortyNinthHit(benchmark::State& state) {
    const std::int64_t area = 4194304;
    const std::int64_t stored = 16384;  // the rest reads as zeros past the end of the volume
    std::vector<std::uint8_t> bytes(stored * kSectorSize, 0x5A);
    for (int i = 0; i < 60; ++i) markJpeg(bytes, 8192 + 64 * i);
    auto counted = std::make_unique<fixtures::FaultyVolume>(std::make_unique<fixtures::MemoryVolume>(bytes),
                                                            std::set<std::int64_t>{});
    auto* probe = counted.get();
    ScanState s;
    s.driveHandle.attach(std::move(counted));
    s.scanArea = area;
    runVote(state, s);
    state.counters["reads_per_run"] =
        static_cast<double>(probe->reads.size()) / static_cast<double>(state.iterations());
    state.counters["share_of_area_read"] =
        static_cast<double>(probe->reads.size()) / static_cast<double>(state.iterations()) / area;
}
BENCHMARK(BM_VoteStopsAtTheFortyNinthHit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
