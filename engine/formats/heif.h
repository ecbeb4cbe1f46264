// HEIF, HEIC and AVIF still images (phones): ISO base-media boxes with a HEIF brand in their ftyp.
// The end comes from the top-level boxes and is checked against what the item locations point at;
// the check decodes the primary image.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/formats/format.h"

namespace quarrix::formats {

const Format& heifFormat();

// Whether ftyp brands (major first) make a HEIF file: a HEIF brand among them, a Canon CR3's major
// brand not, since CR3 is a format of its own that some writers mark with HEIF brands too.
bool isHeifBrandSet(const std::vector<std::uint32_t>& brands);

}  // namespace quarrix::formats
