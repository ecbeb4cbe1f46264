// MBR (with its extended chain of logical partitions) and GPT partition tables, read from the first
// sectors of a whole-disk volume.
//
// Read by our own code although The Sleuth Kit is linked, because a card to recover from is often
// damaged and the library's volume layer gives up on a table we can still use: one entry that points
// past the end of the disk (an image cut short, a stray entry) makes it refuse the whole table, where
// we list that entry with its problem and open the others (tests/test_partitions.cpp,
// TablesTheLibraryRefusesAreStillRead). We also number partitions as the kernel does (sdb5 is the
// first logical), which the user sees beside the device, take an all-ones size as "to the disk's
// end", check sector 0's status bytes before calling it a table at all, and fall back to the backup
// GPT when the primary's CRC fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/volume.h"

namespace quarrix::platform {

struct SourcePartition {
    // As the kernel numbers it (sdb1, sdb5): MBR slots 1 to 4, logicals from 5 in chain order; GPT
    // entry index + 1. Numbers of empty slots are skipped.
    int number = 0;
    std::uint64_t offset = 0;  // bytes from the start of the disk
    std::uint64_t size = 0;    // bytes
    std::string type;          // "0x0c W95 FAT32 (LBA)", "Microsoft basic data", or the type GUID
    std::string fsName;        // from the partition's boot sector; "" when unrecognised
    std::string problem;       // why the entry cannot be opened ("" when it can)
    std::string note;          // what was made of an odd entry that still opens ("" for none)
    // The number of an earlier partition whose sectors hold all of this one's (a table that names
    // one partition many times); 0 when none does. Scanning it again would only find the same files.
    int sameAs = 0;
};

struct PartitionTable {
    std::string scheme;  // "MBR", "GPT", or "" when the volume has no table
    std::vector<SourcePartition> partitions;
};

// Reads the table of the disk in v. A volume that starts with a file system of its own (a card
// formatted without a table) or with no valid table gives an empty scheme. Entries that do not lie
// inside the disk are listed with their problem set and are never read. False only when the first
// sectors cannot be read, with error set.
bool readPartitionTable(disk::Volume& v, PartitionTable& out, std::string& error);

// A stretch of sectors of the disk, first to end - 1.
struct SectorSpan {
    std::uint64_t first = 0, end = 0;
    std::uint64_t count() const { return end - first; }
};

// The stretches of a disk of diskBytes that no partition of the table covers, of at least minSectors
// each, leaving out the table's own sectors (sector 0; for GPT also the header and entries after it
// and their backup at the disk's end). A camera that repartitions a card leaves photos there.
std::vector<SectorSpan> spaceOutsidePartitions(const PartitionTable& table, std::uint64_t diskBytes,
                                               std::uint64_t minSectors);

// The IEEE CRC-32 that GPT headers and entry arrays carry.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0);

}  // namespace quarrix::platform
