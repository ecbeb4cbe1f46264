// The names the card's file system still holds: its directories walked, live and deleted entries
// alike (FAT12/16/32, exFAT, NTFS), into a map from where each regular file's data begins to its path,
// size and times. Read through the scanned volume itself, so it never opens anything for writing.
#pragma once

#include <cstddef>
#include <string>

#include "disk/volume.h"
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
};

// Never fails: an unreadable volume or one of no supported file system gives an empty map and says why.
OriginalNames readOriginalNames(disk::Volume& volume, const OriginalNameLimits& limits = {});

}  // namespace quarrix::platform
