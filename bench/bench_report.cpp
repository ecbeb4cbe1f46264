// The cost of the report per saved file: its two hashes, its runs, and the document for a card's worth
// of files, written the way a scan writes it (temporary file, fsync, rename).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include "engine/scan/provenance.h"
#include "report/digests.h"
#include "report/md5_lanes.h"
#include "report/report.h"
#include "report/sha256_lanes.h"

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
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Digests)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond);

// The saved files' hashes one at a time through OpenSSL, or several at once in lanes: a card's worth
// of 64 strings (windows into one random buffer, so the bytes come from memory as a saved file's
// would). MD5 over 1 to 14 MB, SHA-256 over 0.5 to 4 MB (camera sizes).
struct HashWork {
    std::vector<std::uint8_t> bytes = randomBytes(std::size_t{16} << 20);
    std::vector<std::pair<std::size_t, std::size_t>> strings;  // offset, length
    std::int64_t total = 0;
    HashWork(std::uint32_t seed, std::size_t least, std::size_t spread) {
        std::mt19937 g(seed);
        for (int i = 0; i < 64; ++i) {
            const std::size_t n = least + g() % spread;
            strings.emplace_back(g() % (bytes.size() - n), n);
            total += static_cast<std::int64_t>(n);
        }
    }
};

const HashWork& md5Work() {
    static const HashWork w(11, std::size_t{1} << 20, std::size_t{13} << 20);
    return w;
}
const HashWork& sha256Work() {
    static const HashWork w(13, std::size_t{1} << 19, std::size_t{7} << 19);
    return w;
}

template <const HashWork& (*Work)(), const EVP_MD* (*Md)()>
void BM_OpenSsl(benchmark::State& state) {
    const HashWork& w = Work();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    for (auto _ : state)
        for (const auto& [off, n] : w.strings) {
            EVP_DigestInit_ex(ctx, Md(), nullptr);
            EVP_DigestUpdate(ctx, w.bytes.data() + off, n);
            EVP_DigestFinal_ex(ctx, out, &len);
            benchmark::DoNotOptimize(out);
        }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.total);
}
BENCHMARK(BM_OpenSsl<md5Work, EVP_md5>)->Name("BM_Md5OpenSsl")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl<sha256Work, EVP_sha256>)->Name("BM_Sha256OpenSsl")->Unit(benchmark::kMillisecond);

// The plain SHA-256 code the lanes fall back to, one stream at a time; and the same without the SHA
// instructions (what CPUs without them run).
template <report::Sha256Digest (*Plain)(const std::uint8_t*, std::size_t)>
void BM_Sha256OneStream(benchmark::State& state) {
    const HashWork& w = sha256Work();
    for (auto _ : state)
        for (const auto& [off, n] : w.strings) benchmark::DoNotOptimize(Plain(w.bytes.data() + off, n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.total);
}
BENCHMARK(BM_Sha256OneStream<report::sha256Plain>)->Name("BM_Sha256Plain")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256OneStream<report::sha256Portable>)
    ->Name("BM_Sha256Portable")
    ->Unit(benchmark::kMillisecond);

// Lanes of the width asked for (range(0): 1, 8, 16); false (the benchmark skipped) when the CPU has
// fewer. allWide: every step through the wide code, however few lanes are busy.
template <class Lanes>
std::optional<Lanes> lanesOf(benchmark::State& state, bool allWide) {
    const auto width = static_cast<std::size_t>(state.range(0));
    std::optional<Lanes> lanes;
    if constexpr (std::is_constructible_v<Lanes, std::size_t, std::size_t>) {
        if (allWide)
            lanes.emplace(width, 0);
        else
            lanes.emplace(width);
    } else {
        lanes.emplace(width);
    }
    if (lanes->lanes() != width) {
        state.SkipWithError("the CPU has fewer lanes");
        lanes.reset();
    }
    return lanes;
}

// The card's worth of strings, each started as soon as a lane frees up.
template <class Lanes, const HashWork& (*Work)()>
void BM_Lanes(benchmark::State& state) {
    const HashWork& w = Work();
    auto lanes = lanesOf<Lanes>(state, false);
    if (!lanes) return;
    std::vector<typename Lanes::Done> done;
    for (auto _ : state) {
        std::size_t next = 0;
        while (next < w.strings.size() || lanes->active() != 0) {
            for (; next < w.strings.size() && lanes->active() < lanes->lanes(); ++next)
                lanes->start(next, w.bytes.data() + w.strings[next].first, w.strings[next].second);
            done.clear();
            lanes->advance(done);
            benchmark::DoNotOptimize(done.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.total);
}
BENCHMARK(BM_Lanes<report::Md5Lanes, md5Work>)
    ->Name("BM_Md5Lanes")
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lanes<report::Sha256Lanes, sha256Work>)
    ->Name("BM_Sha256Lanes")
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond);

// range(1) strings of 4 MB begun together (range(1) 0: as many as the width), all through the wide
// code: the best a width does with every lane busy, and what a few strings left in a wide object
// cost (the end of a card). Against the one-stream figures this is what sets where the objects
// hand the last strings to the plain code.
template <class Lanes>
void BM_LanesBusy(benchmark::State& state) {
    const HashWork& w = md5Work();
    auto lanes = lanesOf<Lanes>(state, true);
    if (!lanes) return;
    const auto count = state.range(1) == 0 ? lanes->lanes() : static_cast<std::size_t>(state.range(1));
    const std::size_t n = std::size_t{4} << 20;
    std::vector<typename Lanes::Done> done;
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) lanes->start(i, w.bytes.data() + i * 65536, n);
        while (lanes->active() != 0) lanes->advance(done, n);
        done.clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * n));
}
BENCHMARK(BM_LanesBusy<report::Md5Lanes>)
    ->Name("BM_Md5LanesFew")
    ->ArgsProduct({{8, 16}, {1, 2, 3, 4, 0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LanesBusy<report::Sha256Lanes>)
    ->Name("BM_Sha256LanesFew")
    ->ArgsProduct({{8, 16}, {1, 2, 4, 6, 8, 0}})
    ->Unit(benchmark::kMillisecond);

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
