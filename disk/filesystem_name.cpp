#include "disk/filesystem_name.h"

#include <cstring>

#include "disk/fat_layout.h"

namespace quarrix::disk {

std::string fileSystemName(const std::uint8_t* bootArea, std::size_t length) {
    if (bootArea == nullptr || length < 512) return {};
    if (bootArea[510] != 0x55 || bootArea[511] != 0xAA) return {};
    // exFAT and NTFS name themselves in the OEM field; FAT's OEM field is free text.
    if (std::memcmp(bootArea + 3, "EXFAT   ", 8) == 0) return "EXFAT";
    if (std::memcmp(bootArea + 3, "NTFS    ", 8) == 0) return "NTFS";
    FatLayout fat;
    if (!readFatLayout(bootArea, fat)) return {};
    switch (fat.fatBits) {
        case 12:
            return "FAT12";
        case 16:
            return "FAT16";
        default:
            return "FAT32";
    }
}

}  // namespace quarrix::disk
