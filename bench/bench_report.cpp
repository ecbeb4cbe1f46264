// The cost of the report per saved file: its two hashes, its runs, and the document for a card's worth
// of files, written the way a scan writes it (temporary file, fsync, rename).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <unistd.h>
#include <vector>

#include "engine/scan/provenance.h"
#include "report/digests.h"
#include "report/md5_lanes.h"
#include "report/sha256_lanes.h"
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

// MD5 alone over a card's worth of saved files: 64 strings of 1 to 14 MB (windows into one random
// buffer, so the bytes come from memory as a saved file's would), one stream at a time through
// OpenSSL, or several at once in lanes, each started as soon as a lane frees up.
struct Md5Work {
    std::vector<std::uint8_t> bytes = randomBytes(std::size_t{16} << 20);
    std::vector<std::pair<std::size_t, std::size_t>> strings;  // offset, length
    std::int64_t total = 0;
    Md5Work() {
        std::mt19937 g(11);
        for (int i = 0; i < 64; ++i) {
            const std::size_t n = (std::size_t{1} << 20) + g() % (std::size_t{13} << 20);
            strings.emplace_back(g() % (bytes.size() - n), n);
            total += static_cast<std::int64_t>(n);
        }
    }
};

void BM_Md5OpenSsl(benchmark::State& state) {
    const Md5Work w;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    for (auto _ : state)
        for (const auto& [off, n] : w.strings) {
            EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
            EVP_DigestUpdate(ctx, w.bytes.data() + off, n);
            EVP_DigestFinal_ex(ctx, out, &len);
            benchmark::DoNotOptimize(out);
        }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.total);
}
BENCHMARK(BM_Md5OpenSsl)->Unit(benchmark::kMillisecond);

// Argument: the width asked for (1, 8, 16); skipped when the CPU has less.
void BM_Md5Lanes(benchmark::State& state) {
    const Md5Work w;
    report::Md5Lanes lanes(static_cast<std::size_t>(state.range(0)));
    if (lanes.lanes() != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("the CPU has fewer lanes");
        return;
    }
    std::vector<report::Md5Lanes::Done> done;
    for (auto _ : state) {
        std::size_t next = 0;
        while (next < w.strings.size() || lanes.active() != 0) {
            for (; next < w.strings.size() && lanes.active() < lanes.lanes(); ++next)
                lanes.start(next, w.bytes.data() + w.strings[next].first, w.strings[next].second);
            done.clear();
            lanes.advance(done);
            benchmark::DoNotOptimize(done.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.total);
}
BENCHMARK(BM_Md5Lanes)->Arg(1)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

// What a few strings left in a wide object cost (the end of a card): arguments width and how many
// 4 MB strings run together. This is what sets where the object hands them to the plain code.
void BM_Md5LanesFew(benchmark::State& state) {
    const Md5Work w;
    report::Md5Lanes lanes(static_cast<std::size_t>(state.range(0)));
    if (lanes.lanes() != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("the CPU has fewer lanes");
        return;
    }
    const auto count = static_cast<std::size_t>(state.range(1));
    const std::size_t n = std::size_t{4} << 20;
    std::vector<report::Md5Lanes::Done> done;
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) lanes.start(i, w.bytes.data() + i * 65536, n);
        while (lanes.active() != 0) lanes.advance(done, n);
        done.clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * n));
}
BENCHMARK(BM_Md5LanesFew)->ArgsProduct({{8, 16}, {1, 2, 3, 4}})->Unit(benchmark::kMillisecond);

// SHA-256 alone, the same way: 64 strings of 0.5 to 4 MB (camera sizes), windows into one random
// buffer, one stream at a time through OpenSSL or the plain code, or several at once in lanes.
struct Sha256Work {
    std::vector<std::uint8_t> bytes = randomBytes(std::size_t{16} << 20);
    std::vector<std::pair<std::size_t, std::size_t>> strings;  // offset, length
    std::int64_t total = 0;
    Sha256Work() {
        std::mt19937 g(13);
        for (int i = 0; i < 64; ++i) {
            const std::size_t n = (std::size_t{1} << 19) + g() % (std::size_t{7} << 19);
            strings.emplace_back(g() % (bytes.size() - n), n);
            total += static_cast<std::int64_t>(n);
        }
    }
};

void BM_Sha256OpenSsl(benchmark::State& state) {
    const Sha256Work w;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    for (auto _ : state)
        for (const auto& [off, n] : w.strings) {
            EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
            EVP_DigestUpdate(ctx, w.bytes.data() + off, n);
            EVP_DigestFinal_ex(ctx, out, &len);
            benchmark::DoNotOptimize(out);
        }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.total);
}
BENCHMARK(BM_Sha256OpenSsl)->Unit(benchmark::kMillisecond);

// The plain code the lanes fall back to, one stream at a time.
void BM_Sha256Plain(benchmark::State& state) {
    const Sha256Work w;
    for (auto _ : state)
        for (const auto& [off, n] : w.strings) benchmark::DoNotOptimize(report::sha256Plain(w.bytes.data() + off, n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.total);
}
BENCHMARK(BM_Sha256Plain)->Unit(benchmark::kMillisecond);

// The plain code without the SHA instructions (what CPUs without them run).
void BM_Sha256Portable(benchmark::State& state) {
    const Sha256Work w;
    for (auto _ : state)
        for (const auto& [off, n] : w.strings)
            benchmark::DoNotOptimize(report::sha256Portable(w.bytes.data() + off, n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.total);
}
BENCHMARK(BM_Sha256Portable)->Unit(benchmark::kMillisecond);

// Every lane busy from start to end: as many 4 MB strings as the width, begun together. The best a
// width can do, before refilling and the last few strings cost anything.
void BM_Sha256LanesBusy(benchmark::State& state) {
    const Sha256Work w;
    report::Sha256Lanes lanes(static_cast<std::size_t>(state.range(0)));
    if (lanes.lanes() != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("the CPU has fewer lanes");
        return;
    }
    const std::size_t n = std::size_t{4} << 20;
    std::vector<report::Sha256Lanes::Done> done;
    for (auto _ : state) {
        for (std::size_t i = 0; i < lanes.lanes(); ++i) lanes.start(i, w.bytes.data() + i * 65536, n);
        while (lanes.active() != 0) lanes.advance(done);
        done.clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lanes.lanes() * n));
}
BENCHMARK(BM_Sha256LanesBusy)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

// The card's worth of strings, each started as soon as a lane frees up. Argument: the width.
void BM_Sha256Lanes(benchmark::State& state) {
    const Sha256Work w;
    report::Sha256Lanes lanes(static_cast<std::size_t>(state.range(0)));
    if (lanes.lanes() != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("the CPU has fewer lanes");
        return;
    }
    std::vector<report::Sha256Lanes::Done> done;
    for (auto _ : state) {
        std::size_t next = 0;
        while (next < w.strings.size() || lanes.active() != 0) {
            for (; next < w.strings.size() && lanes.active() < lanes.lanes(); ++next)
                lanes.start(next, w.bytes.data() + w.strings[next].first, w.strings[next].second);
            done.clear();
            lanes.advance(done);
            benchmark::DoNotOptimize(done.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.total);
}
BENCHMARK(BM_Sha256Lanes)->Arg(1)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

// What a wide step gives when only a few lanes are busy: arguments width and how many 4 MB strings
// run together, all through the wide code. Against BM_Sha256Plain (or BM_Sha256Portable) this is
// what sets where the object hands the last strings to the plain code.
void BM_Sha256LanesFew(benchmark::State& state) {
    const Sha256Work w;
    report::Sha256Lanes lanes(static_cast<std::size_t>(state.range(0)), 0);
    if (lanes.lanes() != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("the CPU has fewer lanes");
        return;
    }
    const auto count = static_cast<std::size_t>(state.range(1));
    const std::size_t n = std::size_t{4} << 20;
    std::vector<report::Sha256Lanes::Done> done;
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) lanes.start(i, w.bytes.data() + i * 65536, n);
        while (lanes.active() != 0) lanes.advance(done, n);
        done.clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * n));
}
BENCHMARK(BM_Sha256LanesFew)->ArgsProduct({{8, 16}, {1, 2, 4, 6, 8}})->Unit(benchmark::kMillisecond);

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
