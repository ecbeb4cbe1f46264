// The JPEG previews a camera RAW file carries, decoded for the file's check: the largest that
// decodes cleanly stands for the file in the preview and the grid.
#pragma once

#include <memory>
#include <vector>

#include "engine/formats/format.h"
#include "engine/formats/tiff_directory.h"

namespace quarrix::formats {

// Tries the candidates largest first (at most a few, each no larger than a preview can be) and
// returns the first that decodes without warnings; null when none does. Streams of a frame libjpeg
// does not decode (the lossless JPEG of a CR2's or a DNG's sensor data) are passed over unread.
std::shared_ptr<const Picture> decodeLargestPreview(ByteSource& src, std::int64_t limit,
                                                    std::vector<ByteRange> candidates,
                                                    const ImageDecoders& decoders);

}  // namespace quarrix::formats
