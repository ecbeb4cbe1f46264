// HEIF and AVIF decoding through libheif: the primary image of a file held in memory, reduced to a
// preview-sized RGB copy. And the decoders the container formats' checks use, JPEG and HEIF, in one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/formats/format.h"
#include "engine/picture.h"
#include "platform/jpeg_decoder.h"
#include "platform/raw_check.h"
#include "platform/video_frame.h"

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

// Whether the RAW and video checks decode the sensor data and the frames: on unless the
// environment's QUARRIX_DATA_CHECKS is "0", which the benchmarks set to measure what they cost.
bool dataChecksWanted();

// The decoders handed to the container formats' checks. JPEG previews inside RAW files decode at a
// scale that still covers minWidth x minHeight (0 x 0: the smallest the decoder offers).
class ContainerImageDecoders final : public formats::ImageDecoders {
public:
    explicit ContainerImageDecoders(int jpegMinWidth = 0, int jpegMinHeight = 0, int heifMaxSide = 1024,
                                    bool dataChecks = dataChecksWanted())
        : jpegMinWidth_(jpegMinWidth),
          jpegMinHeight_(jpegMinHeight),
          heifMaxSide_(heifMaxSide),
          dataChecks_(dataChecks) {}
    std::shared_ptr<const Picture> decodeJpeg(const std::uint8_t* data, std::size_t size) const override {
        return jpeg_.decode(data, size, jpegMinWidth_, jpegMinHeight_);
    }
    std::shared_ptr<const Picture> decodeHeif(const std::uint8_t* data, std::size_t size) const override {
        return decodeHeifPicture(data, size, heifMaxSide_);
    }
    formats::DataCheck checkRawData(formats::ByteSource& src, std::int64_t length) const override {
        return dataChecks_ ? checkRawSensorData(src, length) : formats::DataCheck{};
    }
    formats::DataCheck checkVideoFrames(formats::ByteSource& src, std::int64_t length) const override {
        return dataChecks_ ? platform::checkVideoFrames(src, length, heifMaxSide_) : formats::DataCheck{};
    }

private:
    JpegDecoder jpeg_;
    int jpegMinWidth_, jpegMinHeight_, heifMaxSide_;
    bool dataChecks_;
};

}  // namespace quarrix::platform
