// Feeds arbitrary boot sectors to the four geometry parsers and the cluster count. A parse that
// succeeds gives a block size the scan can divide by, and one that fails says where it stopped.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disk/boot_record.h"
#include "disk/filesystem_name.h"

using namespace quarrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, disk::kBootRecordSize> boot{};
    std::memcpy(boot.data(), data, std::min(size, boot.size()));
    const std::string named = disk::fileSystemName(boot.data(), boot.size());
    for (const std::string fs : {"FAT", "FAT16", "FAT32", "EXFAT", "NTFS"}) {
        bool known = false;
        const disk::BootGeometry g = disk::parseBootRecord(fs, boot.data(), known);
        if (!known) std::abort();
        if (g.ok) {
            if (g.sectorsPerBlock <= 0) std::abort();
            (void)disk::sizeFigure(g.scanArea);
        } else if (g.failedAt == disk::GeometryField::None) {
            std::abort();
        }
        (void)disk::clusterCount(fs, boot.data());
    }
    (void)named;
    return 0;
}
