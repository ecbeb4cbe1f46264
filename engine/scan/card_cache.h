// A failing card read once: imaged with the read strategy into a file in a folder of the user's
// choosing, with its mapfile beside it, so the scan and every later save read the image and the
// card's bad areas are never asked for again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "disk/atomic_file.h"
#include "disk/drive_io.h"
#include "disk/rescue_map.h"

namespace quarrix {

struct CardCache {
    bool ok = false;
    std::string why;  // why not, in words for the user
    std::string imagePath, mapfilePath;
    std::vector<disk::Area> unfinished;  // what the card did not give: zeros in the image
};

// Bytes free for a new file in folder; the file system's own count by default.
using RoomOf = std::function<std::uint64_t(const std::string& folder)>;

// Images the volume attached to drive into folder/<baseName>.img, in spans front to back as the scan
// reads (what the card cannot give is zeros), and writes folder/<baseName>.img.map (GNU ddrescue's
// mapfile). Refused before anything is read when the guard refuses the folder (it lies on the card),
// when either file exists already, or when the folder has no room for the image. A stop (the drive's
// stop flag) ends it with nothing left behind. progress gets the bytes done and the total.
CardCache cacheCard(disk::DriveHandle& drive, const std::string& folder, const std::string& baseName,
                    const disk::WriteGuard* guard, const std::string& commandLine,
                    const std::function<void(std::uint64_t, std::uint64_t)>& progress = {},
                    const RoomOf& roomOf = {});

}  // namespace quarrix
