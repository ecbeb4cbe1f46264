// The four boot-record parsers that turn a volume's first sector into the scan geometry, and the
// volume's cluster count. Pure functions over the 512-byte boot record; the caller applies the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarrix::disk {

constexpr std::size_t kBootRecordSize = 512;

// The geometry fields in the order a parser may compute them.
enum class GeometryField { None, SectorsPerBlock, StartSector, ScanArea, BlockCount };

// A parse assigns each field as soon as it is computed and stops at the first that fails; the has*
// flags say which were computed, so a caller keeps exactly those and leaves the others as they were.
struct BootGeometry {
    bool ok = false;
    GeometryField failedAt = GeometryField::None;
    bool hasSectorsPerBlock = false, hasStartSector = false, hasScanArea = false, hasBlockCount = false;
    std::int32_t sectorsPerBlock = 0;
    std::int64_t startSector = 0;
    std::int64_t scanArea = 0;    // sectors
    std::int64_t blockCount = 0;  // fixed point: the value times 10,000 (always whole here)
    // The sectors the block count leaves out of the scan area (the FATs and reserved sectors).
    std::int64_t countOverhead = 0;
    // The sector after the last one files can lie in (the data area's or cluster heap's end); 0
    // when it is the scan area's end. The count never has the scan visit a block past it.
    std::int64_t dataEnd = 0;
};

// The block count a parser gives for a scan area: (scanArea - overhead) / sectorsPerBlock, to four
// places and then to a whole number, halves to even, in the four-decimal fixed point. A count beyond
// what the fixed point holds (a boot record claiming 2^62 sectors) is held at its largest value.
std::int64_t blockCountFor(std::int64_t scanArea, std::int64_t overhead, std::int64_t sectorsPerBlock);
// The same, cut to the blocks that begin inside the data area (start .. dataEnd, or .. scanArea
// when dataEnd is 0): the scan visits all blocks of a count but its last.
std::int64_t blockCountFor(const BootGeometry& g, std::int64_t scanArea);

BootGeometry parseFatBootRecord(const std::uint8_t* boot);  // FAT12 and FAT16
BootGeometry parseFat32BootRecord(const std::uint8_t* boot);
BootGeometry parseExfatBootRecord(const std::uint8_t* boot);
BootGeometry parseNtfsBootRecord(const std::uint8_t* boot);

// Dispatch on a file-system name as fileSystemName gives it ("FAT" counts as FAT12/16). known is
// false for a name no parser takes.
BootGeometry parseBootRecord(const std::string& fsName, const std::uint8_t* boot, bool& known);

// The message a failed parse shows ("" for an unknown name).
std::string parseFailureMessage(const std::string& fsName);

// Size in GB shown for a scan area: sectors x 512 / 1024^3, rounded, halves to even.
std::int64_t gbFigure(std::int64_t scanArea);
// The size as the labels show it: "32GB" from 1 GB up, below that in whole MB ("512 MB"), so that a
// small card does not read as nothing.
std::string sizeFigure(std::int64_t scanArea);

// Number of clusters the file system's allocation data covers, from its boot record; 0 when the
// record does not describe one (unknown name, zero cluster size, inconsistent fields).
std::uint64_t clusterCount(const std::string& fsName, const std::uint8_t* boot);

}  // namespace quarrix::disk
