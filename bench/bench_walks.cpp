// Throughput of the per-byte work of a scan: block entropy, the data walk over a camera-sized JPEG,
// and the start-marker search of the header walk.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/context.h"
#include "engine/jpeg/data_walk.h"
#include "engine/jpeg/header_walk.h"
#include "engine/scan/entropy.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/jpeg_recoding.h"

namespace {

using namespace quarrix;
using Bytes = std::vector<std::uint8_t>;

class NoDecoder : public PictureDecoder {
public:
    std::shared_ptr<const Picture> decode(const std::uint8_t*, std::size_t, int, int) const override {
        return {};
    }
};

// 6000 x 4000, quality 92, 4:2:0: what a 24-megapixel camera writes. The texture is gradients plus
// strong seeded noise, so the scan data comes out at a camera's size (over 10 MB), not a smooth
// picture's.
const Bytes& cameraJpeg() {
    static const Bytes jpeg = [] {
        constexpr int w = 6000, h = 4000;
        std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
        std::uint32_t x = 24;
        std::size_t k = 0;
        for (int row = 0; row < h; ++row) {
            for (int col = 0; col < w; ++col) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                const int noise = static_cast<int>(x % 97) - 48;
                const int base[3] = {col * 255 / w, row * 255 / h, ((col + row) / 7) & 255};
                for (int ch = 0; ch < 3; ++ch)
                    rgb[k++] = static_cast<unsigned char>(std::clamp(base[ch] + noise, 0, 255));
            }
        }
        tjhandle tj = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long outSize = 0;
        Bytes result;
        if (tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &outSize, TJSAMP_420, 92, 0) == 0)
            result.assign(out, out + outSize);
        tjFree(out);
        tjDestroy(tj);
        return result;
    }();
    return jpeg;
}

std::size_t startOfScan(const Bytes& jpeg) {
    for (const fixtures::MarkerAt& m : fixtures::listMarkers(jpeg))
        if (m.marker == 0xDA) return m.offset;
    return 0;
}

void BM_EntropyOf32KiB(benchmark::State& state) {
    Bytes block(32768);
    std::mt19937 rng(1);
    for (auto& b : block) b = static_cast<std::uint8_t>(rng());
    ScanState s;
    for (auto _ : state) {
        entropyOf(s, block.data(), block.size());
        benchmark::DoNotOptimize(s.blockEntropy);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32768);
}
BENCHMARK(BM_EntropyOf32KiB);

// The same photo made progressive without loss (libjpeg's ten scans, the tables between them).
const Bytes& progressiveCameraJpeg() {
    static const Bytes jpeg = [] {
        fixtures::Recoding r;
        r.progressive = true;
        return fixtures::recodeJpeg(cameraJpeg(), r);
    }();
    return jpeg;
}

// The scan step alone, from the start of scan to the end marker, repairs off. Arg 1: the progressive
// form, every scan and what lies between them.
void BM_DataWalkCameraJpeg(benchmark::State& state) {
    const Bytes& jpeg = state.range(0) ? progressiveCameraJpeg() : cameraJpeg();
    const std::size_t sos = startOfScan(jpeg);
    ScanState s;
    s.maxFileSize = static_cast<std::int32_t>(jpeg.size()) + 1024 * 1024;
    s.walkLimit = s.maxFileSize - 1024;
    s.sectorsPerBlock = 64;
    s.chunk.assign(static_cast<std::size_t>(s.maxFileSize) + 11, 0);
    std::copy(jpeg.begin(), jpeg.end(), s.chunk.begin());
    s.rebuilt.assign(s.chunk.size(), 0);
    fixtures::FakeHost host;
    host.repairOn = false;
    host.skipCorruptOn = true;
    NoDecoder decoder;
    Engine e{s, host, decoder};
    std::int64_t scanBytes = 0;
    for (auto _ : state) {
        s.chunkPos = static_cast<std::int32_t>(sos + 1);
        s.rebuiltLength = 0;
        if (dataWalkStep(e) != kWalkComplete) {
            state.SkipWithError("the walk did not complete");
            break;
        }
        scanBytes = s.rebuiltLength;
    }
    state.counters["scan_MB"] = static_cast<double>(scanBytes) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * scanBytes);
}
BENCHMARK(BM_DataWalkCameraJpeg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A whole header walk that finds nothing: the start-marker search over the first half of a
// "6 MB" chunk. First arg 0: random bytes; 1: a photo's scan data (FF 00 pairs every few hundred
// bytes). Second arg: sectors a block (0: no block grid; otherwise the search also tests every block
// start it passes for the signature of a photo of its own).
void BM_StartMarkerSearch(benchmark::State& state) {
    ScanState s;
    s.maxFileSize = 6291456;
    s.walkLimit = 6290432;
    s.sectorsPerBlock = static_cast<std::int32_t>(state.range(1));
    s.chunk.assign(static_cast<std::size_t>(s.maxFileSize) + 11, 0);
    if (state.range(0) == 0) {
        std::mt19937 rng(3);
        for (auto& b : s.chunk) b = static_cast<std::uint8_t>(rng());
    } else {
        const Bytes& jpeg = cameraJpeg();
        const std::size_t sos = startOfScan(jpeg) + 20;
        for (std::size_t i = 0; i < s.chunk.size(); ++i) s.chunk[i] = jpeg[sos + i % (jpeg.size() - sos - 2)];
    }
    // No start marker anywhere.
    for (std::size_t i = 0; i + 2 < s.chunk.size(); ++i)
        if (s.chunk[i] == 0xFF && s.chunk[i + 1] == 0xD8) s.chunk[i + 1] = 0xD7;
    for (auto _ : state) {
        benchmark::DoNotOptimize(headerWalk(s));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (s.walkLimit / 2));
}
BENCHMARK(BM_StartMarkerSearch)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 64})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
