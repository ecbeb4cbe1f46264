// The JPEG previews a camera RAW file carries, decoded for the file's check: the largest that
// decodes cleanly stands for the file in the preview and the grid.
#pragma once

#include <memory>
#include <vector>

#include "engine/formats/format.h"
#include "engine/formats/tiff_directory.h"

namespace quarrix::formats {

// The largest candidate that is a preview (not the lossless JPEG of a CR2's or a DNG's sensor data,
// which is passed over unread), decoded; null when it does not decode cleanly or there is none.
std::shared_ptr<const Picture> decodeLargestPreview(ByteSource& src, std::int64_t limit,
                                                    std::vector<ByteRange> candidates,
                                                    const ImageDecoders& decoders);

}  // namespace quarrix::formats
