// The block-size vote ("Help me determine values", `quarrix-cli vote`): it reads its area a stretch at a
// time, so a 2 GB card is voted on in the time the card takes to read (target: 2 s on every core, 5 s on
// two).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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
    s.driveHandle.attach(
        std::make_unique<fixtures::MemoryVolume>(std::vector<std::uint8_t>(n * kSectorSize, 0x5A)));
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

// A card that gives its bytes as fast as memory does (a card image in the page cache): camera-like
// data with no photo start but three near its end, so the vote reads the whole area.
class PatternVolume : public disk::Volume {
public:
    explicit PatternVolume(std::uint64_t bytes) : size_(bytes) {}
    std::uint64_t size() const override { return size_; }
    std::int64_t readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int&) override {
        const std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - std::min(offset, size_)));
        std::memset(buf, 0x5A, k);
        for (std::uint64_t at : {size_ - (1u << 20), size_ - (1u << 20) + 32768, size_ - (1u << 20) + 65536})
            if (at >= offset && at + 3 <= offset + k)
                buf[at - offset] = 0xFF, buf[at - offset + 1] = 0xD8, buf[at - offset + 2] = 0xFF;
        return static_cast<std::int64_t>(k);
    }
    std::string describe() const override { return "pattern"; }

private:
    std::uint64_t size_;
};

void BM_VoteTwoGigabyteCard(benchmark::State& state) {
    constexpr std::uint64_t kBytes = std::uint64_t{2} << 30;
    ScanState s;
    s.driveHandle.attach(std::make_unique<PatternVolume>(kBytes));
    s.scanArea = static_cast<std::int64_t>(kBytes / kSectorSize);
    runVote(state, s);
    state.counters["sectorsPerBlock"] = s.sectorsPerBlock;
}
BENCHMARK(BM_VoteTwoGigabyteCard)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
