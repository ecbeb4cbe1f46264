// Read throughput of the volume back ends over a warm page cache, and the cost of describing a
// partitioned source for the drive list.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/posix_volume.h"
#include "platform/source.h"
#include "platform/tsk_volume.h"
#include "tests/fixtures/card_builder.h"

namespace {

using namespace quarrix;

constexpr std::size_t kImageBytes = 256u << 20;

// One image for every benchmark: 256 MiB of varied bytes behind an MBR with four partitions, and,
// when ewfacquire is there, an uncompressed E01 of it.
struct Images {
    fixtures::TempDir dir;
    std::string raw = dir.file("disk.img");
    std::string e01;
    Images() {
        std::vector<std::uint8_t> bytes(kImageBytes);
        std::uint32_t x = 12345;
        for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
        std::fill(bytes.begin(), bytes.begin() + 512, 0);
        bytes[510] = 0x55;
        bytes[511] = 0xaa;
        const std::uint32_t parts[4][3] = {
            {0x0c, 2048, 100000}, {0x83, 102048, 100000}, {0x07, 202048, 100000}, {0x83, 302048, 100000}};
        for (int i = 0; i < 4; ++i) {
            std::uint8_t* e = bytes.data() + 446 + 16 * i;
            e[4] = static_cast<std::uint8_t>(parts[i][0]);
            for (int k = 0; k < 4; ++k) {
                e[8 + k] = static_cast<std::uint8_t>(parts[i][1] >> (8 * k));
                e[12 + k] = static_cast<std::uint8_t>(parts[i][2] >> (8 * k));
            }
        }
        fixtures::writeFileBytes(raw, bytes);
        const std::string ewfacquire = fixtures::findTool("ewfacquire");
        if (!ewfacquire.empty() && fixtures::runCommand(ewfacquire + " -u -q -c none -t '" +
                                                        dir.file("disk") + "' '" + raw + "' </dev/null") == 0)
            e01 = dir.file("disk.E01");
    }
};

Images& images() {
    static Images i;
    return i;
}

void readWhole(benchmark::State& state, disk::Volume& v) {
    const std::size_t block = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> buf(block);
    for (auto _ : state) {
        int err = 0;
        for (std::uint64_t off = 0; off < v.size(); off += block) {
            if (v.readAt(off, buf.data(), block, err) <= 0) state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(v.size()));
}

void BM_PosixVolumeRead(benchmark::State& state) {
    std::string error;
    auto v = platform::PosixVolume::open(images().raw, error);
    readWhole(state, *v);
}
BENCHMARK(BM_PosixVolumeRead)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_ImageLayerRawRead(benchmark::State& state) {
    std::string error;
    auto v = platform::TskImageVolume::open(images().raw, platform::ImageFormat::SplitRaw, error);
    readWhole(state, *v);
}
BENCHMARK(BM_ImageLayerRawRead)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_ImageLayerE01Read(benchmark::State& state) {
    if (images().e01.empty()) {
        state.SkipWithError("ewfacquire is missing");
        return;
    }
    std::string error;
    auto v = platform::TskImageVolume::open(images().e01, platform::ImageFormat::Ewf, error);
    readWhole(state, *v);
}
BENCHMARK(BM_ImageLayerE01Read)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_InspectPartitionedSource(benchmark::State& state) {
    for (auto _ : state) {
        platform::SourceInfo info;
        std::string error;
        benchmark::DoNotOptimize(platform::inspectSource(images().raw, info, error));
    }
}
BENCHMARK(BM_InspectPartitionedSource)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
