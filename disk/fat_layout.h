// The layout a FAT boot sector describes, as the FAT format defines it: where the FATs, the root
// directory and the data area lie, and how many clusters the data area holds.
#pragma once

#include <cstdint>

namespace quarrix::disk {

struct FatLayout {
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t reservedSectors = 0;
    std::uint32_t numFats = 0;
    std::uint32_t rootEntries = 0;
    std::uint32_t fatSectors = 0;  // one FAT, in the record's sectors
    std::uint64_t totalSectors = 0;
    std::uint32_t rootDirSectors = 0;
    std::uint64_t firstDataSector = 0;
    std::uint64_t clusterCount = 0;  // data clusters, numbered 2 .. clusterCount + 1
    bool fat32Shape = false;         // BPB_FATSz16 is 0: the FAT32 extended BPB follows
    std::uint32_t activeFat = 0;     // FAT32 with mirroring off names the FAT in use
    int fatBits = 0;                 // 12, 16 or 32
};

// False when the sector does not have the shape of a FAT boot sector (jump, sector size, cluster
// size, counts, media byte, signature) or its fields contradict each other.
bool readFatLayout(const std::uint8_t* boot, FatLayout& out);

}  // namespace quarrix::disk
