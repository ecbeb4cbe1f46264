// Opening a 64 GiB card image: the drive change reads the boot area, finds the geometry and loads
// the free-space map. Target: under 1 s, reading under 1% of the volume. The images are sparse files
// made once per run with truncate and mkfs; "cold" drops the image's pages from the cache first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "engine/scan/drive_change.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/image_file_volume.h"

namespace {

using namespace quarrix;

class NoPictures : public PictureDecoder {
public:
    std::shared_ptr<const Picture> decode(const std::uint8_t*, std::size_t, int, int) const override {
        return nullptr;
    }
};

fixtures::TempDir& scratch() {
    static fixtures::TempDir dir;
    return dir;
}

// The image for a mkfs command line, made on first use; "" when the tool is missing or fails.
const std::string& image(const std::string& name, const std::string& mkfs) {
    static std::map<std::string, std::string> made;
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    std::string path = scratch().file(name + ".img");
    std::string out;
    if (fixtures::runCommand("truncate -s 64G '" + path + "' && " + mkfs + " '" + path + "'", &out) != 0) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), out.c_str());
        path.clear();
    }
    return made.emplace(name, path).first->second;
}

void dropCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void openCard(benchmark::State& state, const std::string& name, const std::string& mkfs, bool cold) {
    const std::string& path = image(name, mkfs);
    if (path.empty()) {
        state.SkipWithError("could not make the image");
        return;
    }
    std::uint64_t bytes = 0, size = 0, reads = 0;
    bool mapped = false;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            dropCache(path);
            state.ResumeTiming();
        }
        ScanState s;
        fixtures::FakeHost host;
        NoPictures decoder;
        Engine e{s, host, decoder};
        auto counting =
            std::make_unique<fixtures::CountingVolume>(std::make_unique<fixtures::ImageFileVolume>(path));
        auto* counter = counting.get();
        size = counting->size();
        loadVolume(e, std::move(counting), path);
        bytes = counter->bytes;
        reads = counter->reads;
        mapped = host.freeSpaceAvailable == 1 && host.messages.empty();
        benchmark::DoNotOptimize(s.freeBlockMap.data());
    }
    if (!mapped) state.SkipWithError("the geometry or the free-space map did not load");
    state.counters["bytes_read"] = static_cast<double>(bytes);
    state.counters["reads"] = static_cast<double>(reads);
    state.counters["read_pct_of_volume"] = 100.0 * static_cast<double>(bytes) / static_cast<double>(size);
}

}  // namespace

BENCHMARK_CAPTURE(openCard, exfat_default, "exfat", "mkfs.exfat", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openCard, exfat_default_cold, "exfat", "mkfs.exfat", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openCard, exfat_4k_clusters, "exfat4k", "mkfs.exfat -c 4K", false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openCard, fat32_default, "fat32", "mkfs.vfat -F 32", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openCard, fat32_default_cold, "fat32", "mkfs.vfat -F 32", true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openCard, fat32_4k_clusters, "fat32s8", "mkfs.vfat -F 32 -s 8", false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openCard, fat32_4k_clusters_cold, "fat32s8", "mkfs.vfat -F 32 -s 8", true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
