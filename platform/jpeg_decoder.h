// The picture decoder on libjpeg-turbo's libjpeg API, with an error manager of our own: a fatal
// decode error gives no picture, warnings (corrupt but decodable data) are counted and still give one.
// Decodes at the smallest DCT scale that still covers the size asked for.
#pragma once

#include "engine/picture.h"

namespace quarrix::platform {

// Holds no state: every decode() sets up and tears down its own decompressor and error manager, so
// one JpegDecoder may be used from several threads at once, and a file the library refuses leaves
// nothing behind that could spoil the next one.
class JpegDecoder : public PictureDecoder {
public:
    std::shared_ptr<const Picture> decode(const std::uint8_t* data, std::size_t size, int minWidth,
                                          int minHeight) const override;
};

}  // namespace quarrix::platform
