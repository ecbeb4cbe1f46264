// A bounded walk over the directories of a TIFF-based camera RAW file, read where they lie through a
// ByteSource: what every directory points at (for the file's end), the JPEG previews among it, and
// the facts that name the file's make. Unlike tiffExtent, which sizes a container from the bytes of
// one chunk, this walk reads the whole structure and notes every fault it meets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/formats/format.h"

namespace quarrix::formats {

struct ByteRange {
    std::int64_t at = 0;
    std::int64_t length = 0;
    std::int64_t end() const { return at + length; }
};

struct TiffDirectory {
    enum class Role { Main, Exif, Gps, Interop, MakerNote, Sr2Private };
    Role role = Role::Main;
    ByteRange bytes;  // its entry count, entries and next-directory pointer
    std::uint32_t width = 0, height = 0;
    std::uint32_t compression = 0, photometric = 0;
};

struct TiffLayout {
    bool sound = false;  // a TIFF header and a readable first directory
    bool littleEndian = true;
    std::uint16_t magic = 0;      // 42; 0x55 for RW2; 0x4F52, 0x5352 for ORF
    bool canonRawMarker = false;  // "CR" and major version 2 at offset 8
    std::string make, model;
    bool dngVersion = false;  // IFD0 carries DNGVersion
    // The largest end of everything the directories point at; may lie past the limit walked.
    std::int64_t end = 0;
    bool openEnded = false;  // a strip or tile of no stated length: the end is end or later
    std::vector<TiffDirectory> directories;
    std::vector<ByteRange> previews;  // streams that begin FF D8 FF, largest first
    std::vector<std::string> faults;  // what makes the structure inconsistent, in walk order
};

// Whether head (n bytes) begins a TIFF, RW2 or ORF header with a first directory past the header.
bool beginsTiffRaw(const std::uint8_t* head, std::size_t n);

// Walks the directories of the file at src's first byte. Reads nothing at or past limit; whatever
// points there counts in end and is a fault.
TiffLayout walkTiffDirectories(ByteSource& src, std::int64_t limit);

}  // namespace quarrix::formats
