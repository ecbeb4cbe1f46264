// The render check of a 24-megapixel camera JPEG next to a full-size decode of the same file: the
// check decodes the whole entropy-coded stream but only at the DCT scale the preview box needs.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>

#include "engine/context.h"
#include "engine/jpeg/render_check.h"
#include "platform/jpeg_decoder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"

namespace {

const std::vector<std::uint8_t>& cameraJpeg() {
    static const std::vector<std::uint8_t> jpeg = [] {
        quarrix::fixtures::JpegOptions o;
        o.width = 6000;
        o.height = 4000;
        o.quality = 92;
        o.subsampling = 422;  // what most cameras write
        auto j = quarrix::fixtures::makeJpeg(o);
        if (j.empty()) {
            std::fprintf(stderr, "could not make the test JPEG\n");
            std::exit(1);
        }
        return j;
    }();
    return jpeg;
}

void BM_RenderCheck(benchmark::State& state) {
    const auto& jpeg = cameraJpeg();
    quarrix::ScanState s;
    quarrix::fixtures::FakeHost host;
    quarrix::platform::JpegDecoder decoder;
    quarrix::Engine e{s, host, decoder};
    for (auto _ : state) {
        auto pic = quarrix::pictureFromBytes(e, jpeg, 0, jpeg.size());
        if (!pic) state.SkipWithError("the render check rejected a sound file");
        benchmark::DoNotOptimize(pic);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg.size()));
    state.counters["file_MB"] = static_cast<double>(jpeg.size()) / 1e6;
}

void BM_FullSizeDecode(benchmark::State& state) {
    const auto& jpeg = cameraJpeg();
    tjhandle h = tjInitDecompress();
    std::vector<std::uint8_t> rgb(6000u * 4000u * 3u);
    for (auto _ : state) {
        if (tjDecompress2(h, jpeg.data(), jpeg.size(), rgb.data(), 6000, 0, 4000, TJPF_RGB, 0) != 0)
            state.SkipWithError(tjGetErrorStr2(h));
        benchmark::ClobberMemory();
    }
    tjDestroy(h);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg.size()));
}

}  // namespace

BENCHMARK(BM_RenderCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullSizeDecode)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
