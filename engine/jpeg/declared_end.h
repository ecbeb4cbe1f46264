// Where a JPEG says it ends when it declares more after its first end marker.
#pragma once

#include <cstdint>

namespace quarrix {

// Where a JPEG in c[from, eoiEnd) says it ends: past eoiEnd when it declares pictures or a video after
// its end marker (MPF index, XMP Container or MicroVideoOffset, SEF trailer) that lie in c[0, size)
// where declared. beyond: a declaration reaches past size, so a longer chunk may hold the rest.
struct DeclaredEnd {
    std::int64_t end = 0;
    bool beyond = false;
};
DeclaredEnd declaredJpegEnd(const std::uint8_t* c, std::int64_t from, std::int64_t eoiEnd, std::int64_t size);

}  // namespace quarrix
