// MP4, MOV and 3GP videos (cameras and phones): ISO base-media or QuickTime boxes, the sample data
// (mdat) before or after the index (moov). The end comes from the top-level boxes; a video counts
// when its index parses and every sample it points at lies inside the file. No frame is decoded.
#pragma once

#include "engine/formats/format.h"

namespace quarrix::formats {

const Format& isoVideoFormat();

}  // namespace quarrix::formats
