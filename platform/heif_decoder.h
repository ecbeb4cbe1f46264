// HEIF and AVIF decoding through libheif: the primary image of a file held in memory, reduced to a
// preview-sized RGB copy. And the decoders the container formats' checks use, JPEG and HEIF, in one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/formats/format.h"
#include "engine/picture.h"
#include "platform/jpeg_decoder.h"

namespace quarrix::platform {

// Images above this are refused before decoding: no phone or camera writes one, and decoding a
// claimed size costs memory in proportion to the claim.
constexpr std::int64_t kMaxHeifPixels = 100'000'000;

// The primary image of the HEIF/AVIF file in data, its pixel copy reduced to at most maxSide pixels
// on its long side (width and height stay the image's own). Null when the file does not decode,
// its codec is not at hand, or it is larger than kMaxHeifPixels. Each call has its own libheif
// context, so calls may run on several threads at once.
std::shared_ptr<const Picture> decodeHeifPicture(const std::uint8_t* data, std::size_t size,
                                                 int maxSide = 1024);

// The decoders handed to the container formats' checks. JPEG previews inside RAW files decode at a
// scale that still covers minWidth x minHeight (0 x 0: the smallest the decoder offers).
class ContainerImageDecoders final : public formats::ImageDecoders {
public:
    explicit ContainerImageDecoders(int jpegMinWidth = 0, int jpegMinHeight = 0, int heifMaxSide = 1024)
        : jpegMinWidth_(jpegMinWidth), jpegMinHeight_(jpegMinHeight), heifMaxSide_(heifMaxSide) {}
    std::shared_ptr<const Picture> decodeJpeg(const std::uint8_t* data, std::size_t size) const override {
        return jpeg_.decode(data, size, jpegMinWidth_, jpegMinHeight_);
    }
    std::shared_ptr<const Picture> decodeHeif(const std::uint8_t* data, std::size_t size) const override {
        return decodeHeifPicture(data, size, heifMaxSide_);
    }

private:
    JpegDecoder jpeg_;
    int jpegMinWidth_, jpegMinHeight_, heifMaxSide_;
};

}  // namespace quarrix::platform
