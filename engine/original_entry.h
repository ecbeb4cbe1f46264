// What the card's file system still says of a file: the directory entry (live or deleted) whose data
// begins where a recovered file begins. Read before a scan from the volume's own directories.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace quarrix {

struct OriginalEntry {
    std::string path;  // from the root, '/'-separated, as the card holds it ("DCIM/100CANON/IMG_0001.JPG")
    std::uint64_t size = 0;
    // Seconds since 1970, UTC; 0 when the file system keeps none.
    std::int64_t mtime = 0, crtime = 0, atime = 0;
    bool deleted = false;  // the entry is unallocated: the file was deleted
};

// Entries by the byte offset, from the volume's start, of their first byte of data.
using OriginalEntryMap = std::unordered_map<std::uint64_t, OriginalEntry>;

// The entry of a file found at the sector (512 bytes each, from the volume's start), or null.
inline const OriginalEntry* findOriginalEntry(const OriginalEntryMap& map, std::int64_t sector) {
    if (sector < 0 || map.empty()) return nullptr;
    const auto it = map.find(static_cast<std::uint64_t>(sector) * 512);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace quarrix
