// Camera RAW files built on TIFF: CR2, NEF, ARW, SR2, DNG, ORF, PEF, RW2 and the other makes' TIFF
// RAW, recovered whole: their end is the furthest byte their directories point at.
#pragma once

#include <string>

#include "engine/formats/format.h"
#include "engine/formats/tiff_directory.h"

namespace quarrix::formats {

const Format& tiffRawFormat();

// The file's extension by its make and magic; "TIF" when nothing names a camera RAW.
std::string tiffRawExtension(const TiffLayout& layout);

}  // namespace quarrix::formats
