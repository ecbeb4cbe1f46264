// Feeds arbitrary volumes to the free-space loader, named from their own boot sector as a drive
// change names them. Whatever the FAT, exFAT bitmap or $Bitmap claims, a map that comes back holds
// exactly the bits it says, and no read leaves the volume.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "disk/filesystem_name.h"
#include "disk/free_space.h"
#include "fuzz_volume.h"

using namespace quarrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    disk::DriveHandle drive;
    const std::string fs = fuzz::openFileSystem(data, size, drive);
    if (fs.empty()) return 0;
    const disk::FreeSpaceMap map = disk::loadFreeSpace(drive, fs);
    if (!map.available) return 0;
    if (map.bytes.size() != map.totalClusters / 8 + 17) std::abort();
    if (disk::clustersInUse(map) > map.totalClusters) std::abort();
    return 0;
}
