// The reassembly's own costs: the resumable scan decoder's throughput on real photographs (it is run
// on every candidate block), and one photo in three pieces put back together on a card of other
// photos' blocks (the search tries every free block around each break).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "engine/reassembly/reassembly.h"
#include "tests/fixtures/memory_block_source.h"
#include "tests/fixtures/real_photos.h"

namespace {

using namespace quarrix;
using Bytes = std::vector<std::uint8_t>;

Bytes fileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The larger real baseline photos, each with its layout.
const std::vector<Bytes>& photos() {
    static const std::vector<Bytes> all = [] {
        std::vector<Bytes> out;
        const auto* set = fixtures::realPhotos();
        if (!set) return out;
        for (const auto& p : fixtures::pickPhotos(*set, 24u << 20, 16, 400000)) {
            Bytes b = fileBytes(p.path);
            ScanLayout l;
            if (parseScanLayout(b.data(), b.size(), l) == LayoutResult::Ok) out.push_back(std::move(b));
        }
        return out;
    }();
    return all;
}

void BM_ScanDecoder(benchmark::State& state) {
    const auto& all = photos();
    if (all.empty()) {
        state.SkipWithError("real photographs unavailable");
        return;
    }
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const Bytes& jpeg : all) {
            ScanLayout l;
            parseScanLayout(jpeg.data(), jpeg.size(), l);
            DcPicture pic;
            pic.reset(l);
            ScanDecoderState st = initialDecoderState(l);
            const DecodeResult r =
                decodeScan(l, st, jpeg.data() + l.headerEnd, jpeg.size() - l.headerEnd, &pic);
            benchmark::DoNotOptimize(r);
            bytes += static_cast<std::int64_t>(jpeg.size() - l.headerEnd);
        }
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ScanDecoder)->Unit(benchmark::kMillisecond);

using MemorySource = fixtures::MemoryBlockSource;

// A 16 MB card of the other photos' blocks (interleaved, so every free block is JPEG data) with the
// first photo in three pieces, the last one first; block size from the argument.
void BM_PhotoInThreePieces(benchmark::State& state) {
    const auto& all = photos();
    if (all.size() < 3) {
        state.SkipWithError("real photographs unavailable");
        return;
    }
    const std::size_t bb = static_cast<std::size_t>(state.range(0));
    const std::int64_t blocks = static_cast<std::int64_t>((16u << 20) / bb);
    MemorySource card(bb, blocks);
    std::int64_t b = 0;
    for (std::size_t i = 1; b < blocks; ++i) {
        const Bytes& p = all[1 + i % (all.size() - 1)];
        for (std::size_t off = 0; off + bb <= p.size() && b < blocks; off += bb)
            std::memcpy(card.block(b++), p.data() + off, bb);
    }
    const Bytes& a = all[0];
    const std::int64_t n = static_cast<std::int64_t>((a.size() + bb - 1) / bb);
    const std::int64_t third = n / 3;
    const std::int64_t at[3] = {blocks / 2, blocks / 2 + third + 40, blocks / 2 - (n - 2 * third) - 30};
    for (int k = 0; k < 3; ++k) {
        const std::size_t from = static_cast<std::size_t>(k * third) * bb;
        const std::size_t to = k == 2 ? a.size() : static_cast<std::size_t>((k + 1) * third) * bb;
        std::memset(card.block(at[k]), 0, static_cast<std::size_t>(k == 2 ? n - 2 * third : third) * bb);
        std::memcpy(card.block(at[k]), a.data() + from, to - from);
    }
    ScanLayout l;
    parseScanLayout(a.data(), a.size(), l);
    PhotoStart start;
    start.startBlock = at[0];
    start.header.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(l.headerEnd));
    start.dataOffset = static_cast<std::int64_t>(l.headerEnd);
    bool complete = false;
    for (auto _ : state) {
        ClaimedBlocks claimed;
        claimed.resize(blocks);
        Reassembler r(card, claimed);
        const int id = r.open(start);
        r.resolve();
        complete = r.completed(id);
    }
    state.counters["complete"] = complete ? 1 : 0;
}
BENCHMARK(BM_PhotoInThreePieces)->Arg(4096)->Arg(32768)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
