// Little-endian field reads over on-disk structures (every FAT, exFAT and NTFS field is stored so).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarrix::disk {

inline std::uint64_t readLE(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
    return v;
}
inline std::uint16_t readLE16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(readLE(p, 2));
}
inline std::uint32_t readLE32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(readLE(p, 4));
}
inline std::uint64_t readLE64(const std::uint8_t* p) {
    return readLE(p, 8);
}

}  // namespace quarrix::disk
