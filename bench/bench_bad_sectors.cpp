// A whole scan of a damaged card: how much the bad sectors cost against a clean one, and how often
// each bad sector is asked for (on a real failing card every such read can take seconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <set>

#include "engine/context.h"
#include "engine/scan/scan_driver.h"
#include "platform/jpeg_decoder.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/test_volumes.h"

using namespace quarrix;
using namespace quarrix::fixtures;

namespace {

constexpr std::int64_t kStart = 64;
constexpr int kSpc = 64;
constexpr std::uint64_t kCard = 256 << 20;

const std::vector<std::uint8_t>& cardBytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        CardBuilder card(kCard, kStart, kSpc);
        std::uint64_t cluster = 2;
        for (unsigned i = 0; i < 40; ++i) {
            JpegOptions o;
            o.seed = 500 + i;
            o.width = 1024;
            o.height = 768;
            cluster = card.place(cluster, makeJpeg(o)).endCluster + 97;
        }
        return card.bytes();
    }();
    return bytes;
}

// The card's bytes without a copy per scan.
class ViewVolume : public disk::Volume {
public:
    explicit ViewVolume(const std::vector<std::uint8_t>& b) : b_(b) {}
    std::uint64_t size() const override { return b_.size(); }
    std::int64_t readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int&) override {
        if (offset >= b_.size()) return 0;
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, b_.size() - offset));
        std::copy_n(b_.data() + offset, k, buf);
        return static_cast<std::int64_t>(k);
    }
    std::string describe() const override { return "card"; }

private:
    const std::vector<std::uint8_t>& b_;
};

// 0: clean; 1: one bad sector; 2: 64 scattered over the card; 3: a bad stretch of 1 MiB.
std::set<std::int64_t> badSectors(int kind) {
    std::set<std::int64_t> bad;
    const std::int64_t sectors = static_cast<std::int64_t>(kCard / 512);
    if (kind == 1) bad.insert(sectors / 3 + 17);
    if (kind == 2)
        for (int i = 0; i < 64; ++i)
            bad.insert(kStart + 1000 + static_cast<std::int64_t>(i) * (sectors / 65));
    if (kind == 3)
        for (std::int64_t k = 0; k < 2048; ++k) bad.insert(sectors / 2 + k);
    return bad;
}

void BM_ScanDamagedCard(benchmark::State& state) {
    const std::set<std::int64_t> bad = badSectors(static_cast<int>(state.range(0)));
    int most = 0;
    double mib = 0, reads = 0;
    int files = 0;
    for (auto _ : state) {
        ScanState s;
        FakeHost host;
        host.entropyHi = "8";
        platform::JpegDecoder decoder;
        Engine e{s, host, decoder};
        auto volume = std::make_unique<FaultyVolume>(std::make_unique<ViewVolume>(cardBytes()), bad);
        FaultyVolume* faulty = volume.get();
        s.driveHandle.attach(std::move(volume));
        s.startSector = kStart;
        s.sectorsPerBlock = kSpc;
        s.scanArea = static_cast<std::int64_t>(kCard / 512);
        s.blockCount = fixedFromWhole((s.scanArea - kStart) / kSpc);
        scanDrive(e);
        most = 0;
        for (std::int64_t k : bad) most = std::max(most, faulty->readsOf(k));
        mib = static_cast<double>(faulty->bytesRead) / (1 << 20);
        reads = static_cast<double>(faulty->reads.size());
        files = s.filesDetected;
    }
    state.counters["bad_sectors"] = static_cast<double>(bad.size());
    state.counters["most_reads_of_a_bad_sector"] = most;
    state.counters["MiB_read"] = mib;
    state.counters["reads"] = reads;
    state.counters["files"] = files;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kCard));
}
BENCHMARK(BM_ScanDamagedCard)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
