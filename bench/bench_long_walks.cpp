// The walks over long stretches of what a damaged card holds after a photo's header: zeros, filler,
// directory-like sectors, foreign start markers. Each must take time in proportion to the bytes it
// passes, so MB/s stays flat from 2 to 100 MB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/context.h"
#include "engine/jpeg/data_walk.h"
#include "engine/jpeg/header_walk.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"

namespace {

using namespace quarrix;
using Bytes = std::vector<std::uint8_t>;

class NoDecoder : public PictureDecoder {
public:
    std::shared_ptr<const Picture> decode(const std::uint8_t*, std::size_t, int, int) const override {
        return {};
    }
};

enum Fill {
    kZeros,           // a header followed by nothing (the card was erased or never written)
    kRepeated,        // one byte over and over
    kDotSectors,      // every sector begins with 2E and holds 2E at 32 and 33, the rest noise (no directory)
    kForeignHeaders,  // every sector begins FF D8 FF, the rest noise: foreign starts whose header never ends
    kMarkers,         // noise with an FF 01 every 64 bytes
    kNearFiller,      // every sector zeros but for an FF 01 at its end: no sector is filler, each one
                      // must be read nearly whole to know it
};

struct Settings {
    bool repair, skipCorrupt, gapCarving;
};

// The header of a small photo, up to and including its start of scan.
Bytes photoHeader() {
    const Bytes jpeg = fixtures::makeJpeg({});
    for (const fixtures::MarkerAt& m : fixtures::listMarkers(jpeg))
        if (m.marker == 0xDA) {
            const std::size_t len = static_cast<std::size_t>(jpeg[m.offset + 2]) << 8 | jpeg[m.offset + 3];
            return Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(m.offset + 2 + len));
        }
    return {};
}

void fill(Bytes& chunk, std::size_t from, std::size_t to, Fill f) {
    std::mt19937 rng(5);
    auto noise = [&] {
        std::uint8_t b = static_cast<std::uint8_t>(rng());
        return b == 0xFF ? std::uint8_t{0x7F} : b;
    };
    for (std::size_t i = from; i < to; ++i) {
        switch (f) {
            case kZeros:
                chunk[i] = 0;
                break;
            case kRepeated:
                chunk[i] = 0x55;
                break;
            case kMarkers:
                chunk[i] = i % 64 == 0 ? 0xFF : i % 64 == 1 ? 0x01 : noise();
                break;
            case kNearFiller:
                chunk[i] = i % 512 == 510 ? 0xFF : i % 512 == 511 ? 0x01 : 0x00;
                break;
            case kDotSectors: {
                const std::size_t o = i % 512;
                chunk[i] = o == 0 || o == 32 || o == 33 ? 0x2E : noise();
                break;
            }
            case kForeignHeaders: {
                const std::size_t o = i % 512;
                chunk[i] = o == 0 || o == 2 ? 0xFF : o == 1 ? 0xD8 : o == 3 ? 0x01 : noise();
                break;
            }
        }
    }
}

// One candidate with one-sector blocks over a chunk of state.range(0) MB.
void walkLong(benchmark::State& state, Fill f, Settings set) {
    const std::int64_t mb = state.range(0);
    ScanState s;
    s.maxFileSize = static_cast<std::int32_t>(mb << 20);
    s.walkLimit = s.maxFileSize - 1024;
    s.sectorsPerBlock = 1;
    s.minResolution = 0;
    s.gapCarving = set.gapCarving;
    const Bytes header = photoHeader();
    s.chunk.assign(static_cast<std::size_t>(s.maxFileSize) + 11, 0);
    std::memcpy(s.chunk.data(), header.data(), header.size());
    fill(s.chunk, header.size(), static_cast<std::size_t>(s.maxFileSize), f);
    const Bytes pristine = s.chunk;  // repairs rewrite the chunk
    s.rebuilt.assign(s.chunk.size(), 0);
    fixtures::FakeHost host;
    host.repairOn = set.repair;
    host.skipCorruptOn = set.skipCorrupt;
    NoDecoder decoder;
    Engine e{s, host, decoder};
    int result = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(s.chunk.data(), pristine.data(), pristine.size());
        s.rebuiltLength = 0;
        s.restartMarkersOn = false;
        state.ResumeTiming();
        if (headerWalk(s) != kWalkContinue) {
            state.SkipWithError("the header walk rejected the photo");
            break;
        }
        int r = kWalkContinue;
        while (r == kWalkContinue) r = dataWalkStep(e);
        result = r;
    }
    // Where the walk got to: a walk that gave up early would look fast for the wrong reason.
    state.counters["passed_MB"] = static_cast<double>(s.chunkPos) / (1 << 20);
    state.counters["complete"] = result == kWalkComplete;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.chunkPos);
}

constexpr Settings kNoSkip{false, false, false};
constexpr Settings kRepair{true, true, false};
constexpr Settings kGapCarving{true, true, true};

void BM_ZerosNoSkipCorrupt(benchmark::State& st) {
    walkLong(st, kZeros, kNoSkip);
}
void BM_ZerosRepair(benchmark::State& st) {
    walkLong(st, kZeros, kRepair);
}
void BM_RepeatedNoSkipCorrupt(benchmark::State& st) {
    walkLong(st, kRepeated, kNoSkip);
}
void BM_DotSectorsNoSkipCorrupt(benchmark::State& st) {
    walkLong(st, kDotSectors, kNoSkip);
}
void BM_DotSectorsRepair(benchmark::State& st) {
    walkLong(st, kDotSectors, kRepair);
}
void BM_MarkersRepair(benchmark::State& st) {
    walkLong(st, kMarkers, kRepair);
}
void BM_ForeignHeadersGapCarving(benchmark::State& st) {
    walkLong(st, kForeignHeaders, kGapCarving);
}
void BM_NearFillerRepair(benchmark::State& st) {
    walkLong(st, kNearFiller, kRepair);
}

#define LONG_WALK(fn) BENCHMARK(fn)->Arg(2)->Arg(8)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)
LONG_WALK(BM_ZerosNoSkipCorrupt);
LONG_WALK(BM_ZerosRepair);
LONG_WALK(BM_RepeatedNoSkipCorrupt);
LONG_WALK(BM_DotSectorsNoSkipCorrupt);
LONG_WALK(BM_DotSectorsRepair);
LONG_WALK(BM_MarkersRepair);
LONG_WALK(BM_ForeignHeadersGapCarving);
LONG_WALK(BM_NearFillerRepair);

}  // namespace

BENCHMARK_MAIN();
