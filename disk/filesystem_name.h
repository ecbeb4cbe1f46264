// The file-system name of a volume, read from its own boot sector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarrix::disk {

// "FAT12", "FAT16", "FAT32", "EXFAT" or "NTFS" for a boot sector that looks like one of them; "" for
// anything else (an unformatted volume, another file system, fewer than 512 bytes).
std::string fileSystemName(const std::uint8_t* bootArea, std::size_t length);

}  // namespace quarrix::disk
