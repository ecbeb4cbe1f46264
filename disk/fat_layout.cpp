#include "disk/fat_layout.h"

#include "disk/little_endian.h"

namespace quarrix::disk {

namespace {
bool isPowerOfTwo(std::uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}
}  // namespace

bool readFatLayout(const std::uint8_t* b, FatLayout& out) {
    if (b[510] != 0x55 || b[511] != 0xAA) return false;
    if (b[0] != 0xEB && b[0] != 0xE9) return false;

    FatLayout f;
    f.bytesPerSector = readLE16(b + 11);
    f.sectorsPerCluster = b[13];
    f.reservedSectors = readLE16(b + 14);
    f.numFats = b[16];
    f.rootEntries = readLE16(b + 17);
    const std::uint32_t totSec16 = readLE16(b + 19);
    const std::uint8_t media = b[21];
    const std::uint32_t fatSz16 = readLE16(b + 22);
    const std::uint32_t totSec32 = readLE32(b + 32);
    const std::uint32_t fatSz32 = readLE32(b + 36);

    if (f.bytesPerSector < 512 || f.bytesPerSector > 4096 || !isPowerOfTwo(f.bytesPerSector)) return false;
    if (!isPowerOfTwo(f.sectorsPerCluster)) return false;
    if (f.reservedSectors == 0 || f.numFats == 0) return false;
    if (media != 0xF0 && media < 0xF8) return false;

    f.fat32Shape = fatSz16 == 0;
    f.fatSectors = f.fat32Shape ? fatSz32 : fatSz16;
    f.totalSectors = totSec16 != 0 ? totSec16 : totSec32;
    if (f.fatSectors == 0 || f.totalSectors == 0) return false;

    f.rootDirSectors = (f.rootEntries * 32 + f.bytesPerSector - 1) / f.bytesPerSector;
    f.firstDataSector =
        std::uint64_t{f.reservedSectors} + std::uint64_t{f.numFats} * f.fatSectors + f.rootDirSectors;
    if (f.firstDataSector >= f.totalSectors) return false;
    f.clusterCount = (f.totalSectors - f.firstDataSector) / f.sectorsPerCluster;

    if (f.fat32Shape) {
        // A FAT16 BPB cannot describe a FAT of zero size, so this is FAT32 whatever the count says.
        f.fatBits = 32;
        const std::uint16_t extFlags = readLE16(b + 40);
        if (extFlags & 0x80) f.activeFat = extFlags & 0x0F;
        if (f.activeFat >= f.numFats) return false;
        if (f.clusterCount > 0x0FFFFFF5u) return false;
    } else if (f.clusterCount < 4085) {
        f.fatBits = 12;
    } else if (f.clusterCount < 65525) {
        f.fatBits = 16;
    } else {
        return false;  // too many clusters for the 16-bit BPB it came with
    }
    out = f;
    return true;
}

}  // namespace quarrix::disk
