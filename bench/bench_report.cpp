// The cost of the report per saved file: its two hashes, its runs, and the document for a card's worth
// of files, written the way a scan writes it (temporary file, fsync, rename).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <unistd.h>
#include <vector>

#include "engine/scan/provenance.h"
#include "report/digests.h"
#include "report/report.h"

namespace {

using namespace quarrix;

std::vector<std::uint8_t> randomBytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::mt19937 g(7);
    for (auto& b : v) b = static_cast<std::uint8_t>(g());
    return v;
}

// SHA-256 and MD5 of a saved file, at camera sizes.
void BM_Digests(benchmark::State& state) {
    const auto bytes = randomBytes(static_cast<std::size_t>(state.range(0)) << 20);
    for (auto _ : state) benchmark::DoNotOptimize(report::digestsOf(bytes.data(), bytes.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Digests)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond);

// The runs of a file the walk cut in many places, with repaired markers between.
void BM_ResolveRuns(benchmark::State& state) {
    Provenance p;
    p.chunkSector = 8192;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        p.copied(i * 40000, 30000);
        p.rewrites.emplace_back(i * 40000 + 100, 0);
    }
    p.madeByte(0xFF);
    p.madeByte(0xD9);
    const std::uint64_t size = static_cast<std::uint64_t>(p.length()) + 2;
    for (auto _ : state) benchmark::DoNotOptimize(resolveRuns(p, 1ull << 40, size));
}
BENCHMARK(BM_ResolveRuns)->Arg(1)->Arg(100);

// The whole document for n files of three runs each, written to disk.
void BM_WriteReport(benchmark::State& state) {
    report::Source src;
    src.imagePath = "/dev/sdz";
    report::Report r({"quarrix-cli", "quarrix-cli scan /dev/sdz --output out", {{"repair", "on"}}}, src);
    const auto digests = report::digestsOf(nullptr, 0);
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        report::Entry e;
        e.fileName = " " + std::to_string(8192 + i * 200) + ".JPG";
        e.sector = 8192 + i * 200;
        e.size = 4000000;
        e.runs = {{0, 2000000, true, static_cast<std::uint64_t>(e.sector) * 512, 0},
                  {2000000, 1999998, true, static_cast<std::uint64_t>(e.sector) * 512 + 2100000, 0},
                  {3999998, 2, false, 0, 0}};
        e.sha256 = digests.sha256;
        e.md5 = digests.md5;
        r.add(e);
    }
    const std::string path = "/tmp/quarrix-bench-report-" + std::to_string(::getpid()) + ".xml";
    std::string error;
    for (auto _ : state)
        if (!r.write(path, error)) state.SkipWithError(error.c_str());
    ::unlink(path.c_str());
}
BENCHMARK(BM_WriteReport)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
