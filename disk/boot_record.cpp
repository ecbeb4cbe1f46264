#include "disk/boot_record.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "disk/fat_layout.h"
#include "disk/little_endian.h"

namespace quarrix::disk {

namespace {

constexpr std::int64_t kFixedOne = 10000;
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

std::int64_t nearestEven(double v) {
    return static_cast<std::int64_t>(std::nearbyint(v));
}

std::int64_t roundedBlockCount(std::int64_t numerator, std::int64_t sectorsPerBlock) {
    // Whole blocks the fixed point can hold; 2^53 keeps the double exact at the same time.
    constexpr double kLargest = static_cast<double>(std::numeric_limits<std::int64_t>::max() / kFixedOne / 2);
    const double q = static_cast<double>(numerator) / static_cast<double>(sectorsPerBlock);
    const double fourPlaces = std::nearbyint(q * 1e4) / 1e4;
    return nearestEven(std::clamp(fourPlaces, -kLargest, kLargest)) * kFixedOne;
}

BootGeometry failAt(BootGeometry g, GeometryField f) {
    g.ok = false;
    g.failedAt = f;
    return g;
}

void setSectorsPerBlock(BootGeometry& g, std::int64_t v) {
    g.sectorsPerBlock = static_cast<std::int32_t>(v);
    g.hasSectorsPerBlock = true;
}
void setStart(BootGeometry& g, std::int64_t v) {
    g.startSector = v;
    g.hasStartSector = true;
}
void setScanArea(BootGeometry& g, std::int64_t v) {
    g.scanArea = v;
    g.hasScanArea = true;
}
void setBlockCount(BootGeometry& g, std::int64_t fixed) {
    g.blockCount = fixed;
    g.hasBlockCount = true;
    g.ok = true;
}

// A 64-bit sector count as stored on disk is unsigned; one beyond the signed range is garbage.
bool fitsSigned64(std::uint64_t v) {
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

BootGeometry parseFatBootRecord(const std::uint8_t* b) {
    BootGeometry g;
    const std::int64_t secPerClus = b[13];
    const std::int64_t rsvd = readLE16(b + 14);
    const std::int64_t numFats = b[16];
    const std::int64_t rootEnt = readLE16(b + 17);
    const std::int64_t totSec16 = readLE16(b + 19);
    const std::int64_t fatSz16 = readLE16(b + 22);
    const std::int64_t totSec32 = readLE32(b + 32);

    setSectorsPerBlock(g, secPerClus);

    // Every term in 64 bits: a root directory of 1,024 entries or more, or many reserved sectors
    // and FATs, are valid layouts that mkfs makes, and the data area starts after all of them. The
    // root directory fills whole sectors, so a part-filled last sector still counts.
    const std::int64_t rootSectors = (rootEnt * 32 + 511) / 512;
    setStart(g, numFats * fatSz16 + rsvd + rootSectors);

    setScanArea(g, totSec32 != 0 ? totSec32 : totSec16);

    if (secPerClus == 0) return failAt(g, GeometryField::BlockCount);
    g.countOverhead = 2 * fatSz16 + rsvd;
    // The count leaves the root directory in, so a large one (or small clusters) would have the scan
    // run past the volume's end; the blocks it visits (all but the last) stay inside the data area.
    setBlockCount(g, blockCountFor(g, g.scanArea));
    return g;
}

BootGeometry parseFat32BootRecord(const std::uint8_t* b) {
    BootGeometry g;
    const std::int64_t secPerClus = b[13];
    const std::int64_t rsvd = readLE16(b + 14);
    const std::int64_t numFats = b[16];
    const std::int64_t totSec32 = readLE32(b + 32);
    const std::int64_t fatSz32 = readLE32(b + 36);

    setSectorsPerBlock(g, secPerClus);

    const std::int64_t start = numFats * fatSz32 + rsvd;
    if (start > kInt32Max) return failAt(g, GeometryField::StartSector);
    setStart(g, start);

    setScanArea(g, totSec32);

    if (2 * fatSz32 > kInt32Max || secPerClus == 0) return failAt(g, GeometryField::BlockCount);
    g.countOverhead = 2 * fatSz32 + rsvd;
    setBlockCount(g, blockCountFor(g, g.scanArea));
    return g;
}

BootGeometry parseExfatBootRecord(const std::uint8_t* b) {
    BootGeometry g;
    const std::uint64_t volumeLength = readLE64(b + 72);
    const std::int64_t fatOffset = readLE32(b + 80);
    const std::int64_t fatLength = readLE32(b + 84);
    const std::int64_t heapOffset = readLE32(b + 88);
    const unsigned shift = b[109];

    if (heapOffset > kInt32Max) return failAt(g, GeometryField::StartSector);
    setStart(g, heapOffset);

    if (shift >= 31) return failAt(g, GeometryField::SectorsPerBlock);
    setSectorsPerBlock(g, std::int64_t{1} << shift);

    if (!fitsSigned64(volumeLength)) return failAt(g, GeometryField::ScanArea);
    setScanArea(g, static_cast<std::int64_t>(volumeLength));

    if (2 * fatLength > kInt32Max) return failAt(g, GeometryField::BlockCount);
    g.countOverhead = 2 * fatLength + fatOffset;
    // The count takes out only the FATs, but the cluster heap begins later (mkfs aligns it, 4,096
    // sectors in on a card) and ends with its last cluster: the scan stops there, not past the
    // volume's end.
    const std::int64_t clusters = readLE32(b + 92);
    if (clusters > 0) g.dataEnd = heapOffset + (clusters << shift);
    setBlockCount(g, blockCountFor(g, g.scanArea));
    return g;
}

BootGeometry parseNtfsBootRecord(const std::uint8_t* b) {
    BootGeometry g;
    const std::uint64_t totalSectors = readLE64(b + 40);

    setStart(g, 0);
    setSectorsPerBlock(g,
                       b[13]);  // taken as it stands: the encodings of clusters above 64 KiB are not decoded

    if (!fitsSigned64(totalSectors)) return failAt(g, GeometryField::ScanArea);
    setScanArea(g, static_cast<std::int64_t>(totalSectors));

    if (g.sectorsPerBlock == 0) return failAt(g, GeometryField::BlockCount);
    setBlockCount(g, roundedBlockCount(g.scanArea, g.sectorsPerBlock));
    return g;
}

std::int64_t blockCountFor(std::int64_t scanArea, std::int64_t overhead, std::int64_t sectorsPerBlock) {
    return sectorsPerBlock > 0 ? roundedBlockCount(scanArea - overhead, sectorsPerBlock) : 0;
}

std::int64_t blockCountFor(const BootGeometry& g, std::int64_t scanArea) {
    const std::int64_t spb = g.sectorsPerBlock;
    std::int64_t count = blockCountFor(scanArea, g.countOverhead, spb);
    if (spb <= 0) return count;
    const std::int64_t end = g.dataEnd > 0 ? std::min(g.dataEnd, scanArea) : scanArea;
    std::int64_t span = 0;
    // A boot record may claim a volume of nearly 2^63 sectors: the span is taken without overflow.
    if (end > g.startSector && !__builtin_sub_overflow(end, g.startSector, &span)) {
        const std::int64_t touched = (span - 1) / spb + 1;  // the blocks the span touches
        // The blocks it touches and one, as long as the fixed point holds them.
        if (touched < std::numeric_limits<std::int64_t>::max() / kFixedOne - 1)
            count = std::min(count, (touched + 1) * kFixedOne);
    }
    return count;
}

BootGeometry parseBootRecord(const std::string& fsName, const std::uint8_t* boot, bool& known) {
    known = true;
    if (fsName == "FAT12" || fsName == "FAT16" || fsName == "FAT") return parseFatBootRecord(boot);
    if (fsName == "FAT32") return parseFat32BootRecord(boot);
    if (fsName == "EXFAT") return parseExfatBootRecord(boot);
    if (fsName == "NTFS") return parseNtfsBootRecord(boot);
    known = false;
    return {};
}

std::string parseFailureMessage(const std::string& fsName) {
    const char* which = nullptr;
    if (fsName == "FAT12" || fsName == "FAT16" || fsName == "FAT")
        which = "FAT";
    else if (fsName == "FAT32")
        which = "FAT32";
    else if (fsName == "EXFAT")
        which = "exFAT";
    else if (fsName == "NTFS")
        which = "NTFS";
    if (which == nullptr) return {};
    return std::string("Error parsing ") + which + " boot record. Use Overrides to determine parameters.";
}

std::int64_t gbFigure(std::int64_t scanArea) {
    return nearestEven(static_cast<double>(scanArea) * 512.0 / (1024.0 * 1024.0 * 1024.0));
}

std::string sizeFigure(std::int64_t scanArea) {
    // A card a few sectors short of 1 GB rounds to 1024 MB, and reads better as 1GB.
    const std::int64_t mb = nearestEven(static_cast<double>(scanArea) * 512.0 / (1024.0 * 1024.0));
    if (mb >= 1024) return std::to_string(gbFigure(scanArea)) + "GB";
    return std::to_string(mb) + " MB";
}

std::uint64_t clusterCount(const std::string& fsName, const std::uint8_t* b) {
    if (fsName == "FAT12" || fsName == "FAT16" || fsName == "FAT" || fsName == "FAT32") {
        FatLayout f;
        return readFatLayout(b, f) ? f.clusterCount : 0;
    }
    if (fsName == "EXFAT") return readLE32(b + 92);
    if (fsName == "NTFS") {
        const std::uint32_t spc = b[13];
        if (spc == 0 || (spc & (spc - 1)) != 0) return 0;
        return readLE64(b + 40) / spc;
    }
    return 0;
}

}  // namespace quarrix::disk
