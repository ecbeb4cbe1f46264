// Feeds arbitrary volumes to the walk of the file system's directories that gives found files their
// original names. A damaged tree ends the walk within its limits; every name kept is a path within
// the length limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "disk/filesystem_name.h"
#include "fuzz_volume.h"
#include "platform/original_names.h"

using namespace quarrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    disk::DriveHandle drive;
    const std::string fs = fuzz::openFileSystem(data, size, drive);
    if (fs.empty()) return 0;
    platform::OriginalNameLimits limits;
    limits.maxEntries = 4096;
    limits.maxDepth = 16;
    limits.maxPathBytes = 1024;
    const platform::OriginalNames names = platform::readOriginalNames(drive, fs, limits);
    if (names.entries.size() > limits.maxEntries) std::abort();
    for (const auto& entry : names.entries)
        if (entry.second.path.empty() || entry.second.path.size() > limits.maxPathBytes) std::abort();
    return 0;
}
