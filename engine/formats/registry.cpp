// The container formats the scan tries, in order: the most specific signatures first, so a CR3's
// or a HEIF's ftyp box is never taken for a video's.
#include "engine/formats/cr3.h"
#include "engine/formats/format.h"
#include "engine/formats/heif.h"
#include "engine/formats/iso_video.h"
#include "engine/formats/mpeg_ts.h"
#include "engine/formats/tiff_raw.h"

namespace quarrix::formats {

const std::vector<const Format*>& containerFormats() {
    static const std::vector<const Format*> all = {
        &cr3Format(), &heifFormat(), &isoVideoFormat(), &mpegTsFormat(), &tiffRawFormat(),
    };
    return all;
}

}  // namespace quarrix::formats
