// The free-space map, built from the file system's own allocation data: the first FAT (FAT12/16/32),
// the allocation bitmap (exFAT) or $Bitmap (NTFS). One bit per cluster, least significant bit first,
// 1 = in use, cluster 0 being the cluster at which block 1 of the scan begins.
//
// Read by our own code although The Sleuth Kit is linked: the map is the allocation data itself,
// copied in a few large reads and numbered by the scan's own blocks, where the library's block walk
// numbers FAT blocks as sectors, calls back once per block, and needs the whole file system opened
// first (for NTFS its $MFT), which on a dying card means reads of sectors the map never needs. Our
// reader touches the boot sector and the allocation data and nothing else, and a damaged structure
// only makes the map unavailable, never the scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/drive_io.h"

namespace quarrix::disk {

struct FreeSpaceMap {
    bool available = false;
    std::uint64_t totalClusters = 0;
    // totalClusters / 8 + 17 bytes: the bitmap, then 16 zero bytes. Empty when unavailable.
    std::vector<std::uint8_t> bytes;
    // Why the map could not be had ("" when available), for the command line's info.
    std::string reason;
};

// Reads the boot sector and the allocation data through the handle, and nothing else. A pointer
// that leads outside the volume or a broken structure gives an unavailable map, never a read past
// the end.
FreeSpaceMap loadFreeSpace(DriveHandle& handle, const std::string& fsName);

// Clusters marked in use among the first totalClusters bits.
std::uint64_t clustersInUse(const FreeSpaceMap& map);

}  // namespace quarrix::disk
