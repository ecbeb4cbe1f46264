// Feeds arbitrary text to the ddrescue mapfile reader, over a volume that begins part way into the
// device as a partition does. Whatever the file says, the unfinished areas it gives lie inside the
// volume, in order and apart.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "disk/rescue_map.h"

using namespace quarrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    constexpr std::int64_t kSectors = 1 << 20;
    for (const std::uint64_t offset : {0ull, 2048ull * 512}) {
        std::vector<disk::Area> unfinished;
        std::string error;
        if (!disk::parseDdrescueMapfile(text, kSectors, offset, unfinished, error, 10'000)) {
            if (error.empty()) std::abort();
            continue;
        }
        std::int64_t last = 0;
        for (const auto& a : unfinished) {
            if (a.range.first < last || a.range.first >= a.range.end || a.range.end > kSectors) std::abort();
            last = a.range.end;
        }
    }
    return 0;
}
