// The names the card's file system still holds: its directories walked, live and deleted entries
// alike (FAT12/16/32, exFAT, NTFS), into a map from where each regular file's data begins to its path,
// size and times. Read through the scanned volume itself, so it never opens anything for writing.
#pragma once

#include <cstddef>
#include <string>

#include "disk/drive_io.h"
#include "engine/original_entry.h"

namespace quarrix::platform {

struct OriginalNameLimits {
    // A damaged or hostile directory tree ends the walk here rather than growing without bound.
    std::size_t maxEntries = 1'000'000;
    int maxDepth = 64;
    std::size_t maxPathBytes = 4096;
};

struct OriginalNames {
    OriginalEntryMap entries;
    std::string fileSystem;  // "FAT16", "exFAT", "NTFS", ...; "" when none was recognised
    std::string reason;      // why the map is empty or incomplete, on one line; "" when it is whole
    // The sectors found unreadable on the way, said as the scan says its own ("Sector 9 could not be
    // read: ..."), for the user: the scan will not meet them as new. "" when there were none.
    std::string unreadableMessage;
};

// Reads through the drive handle, so a sector known to be bad is not asked for again and one found
// bad here is not asked for again by the scan. fileSystem, as the drive change named it ("FAT32",
// "EXFAT", "NTFS", ...), spares the other file systems' probes; "" lets the library look, which
// reads far into a volume of no file system.
// Never fails: an unreadable volume or one of no supported file system gives an empty map and says why.
OriginalNames readOriginalNames(disk::DriveHandle& drive, const std::string& fileSystem = "",
                                const OriginalNameLimits& limits = {});

}  // namespace quarrix::platform
