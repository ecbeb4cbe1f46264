// The names the card's file system still holds: its directories walked, live and deleted entries
// alike (FAT12/16/32, exFAT, NTFS), into a map from where each regular file's data begins to its path,
// size and times. Read through the scanned volume itself, so it never opens anything for writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "disk/drive_io.h"
#include "engine/original_entry.h"

namespace quarrix::platform {

struct OriginalNameLimits {
    // A damaged or hostile directory tree ends the walk here rather than growing without bound.
    std::size_t maxEntries = 1'000'000;
    int maxDepth = 64;
    std::size_t maxPathBytes = 4096;
    // Entries alone do not bound the work: a directory whose cluster chain runs through the whole
    // volume and loops back is read again for every entry in it that claims to be a directory.
    // The walk ends after this long, or after reading this many bytes (0: the volume once and
    // 64 MiB more, which no real tree of directories and FATs comes near).
    double maxSeconds = 20.0;
    std::uint64_t maxBytesRead = 0;
};

struct OriginalNames {
    OriginalEntryMap entries;
    std::string fileSystem;  // "FAT16", "exFAT", "NTFS", ...; "" when none was recognised
    std::string reason;      // why the map is empty or incomplete, on one line; "" when it is whole
    // The sectors found unreadable on the way, said as the scan says its own ("Sector 9 could not be
    // read: ..."), for the user: the scan will not meet them as new. "" when there were none.
    std::string unreadableMessage;
    // The walk was ended before it was through (its time or work ran out, or it was stopped).
    bool cut = false;
};

// Reads through the drive handle, so a sector known to be bad is not asked for again and one found
// bad here is not asked for again by the scan. fileSystem, as the drive change named it ("FAT32",
// "EXFAT", "NTFS", ...), spares the other file systems' probes; "" lets the library look, which
// reads far into a volume of no file system.
// Never fails: an unreadable volume or one of no supported file system gives an empty map and says why.
// A stop of the drive's reads (Ctrl-C, Cancel) ends the walk at once, with what it had.
OriginalNames readOriginalNames(disk::DriveHandle& drive, const std::string& fileSystem = "",
                                const OriginalNameLimits& limits = {});

}  // namespace quarrix::platform
