// The picture decoder on libjpeg-turbo: a fatal decode error gives no picture, a warning (corrupt but
// decodable data) gives one. Decodes at the smallest DCT scale that still covers the size asked for.
#pragma once

#include "engine/picture.h"

namespace quarrix::platform {

class TurboJpegDecoder : public PictureDecoder {
public:
    TurboJpegDecoder();
    ~TurboJpegDecoder() override;
    TurboJpegDecoder(const TurboJpegDecoder&) = delete;
    TurboJpegDecoder& operator=(const TurboJpegDecoder&) = delete;

    std::shared_ptr<const Picture> decode(const std::uint8_t* data, std::size_t size, int minWidth,
                                          int minHeight) const override;

private:
    void* handle_;  // tjhandle; one per decoder, so a decoder is used from one thread at a time
};

}  // namespace quarrix::platform
