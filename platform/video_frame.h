// A video's frames decoded through FFmpeg's libraries, read through a ByteSource (the bytes in
// memory, or the volume itself) with no file in between: its first frame for the preview and the
// grid, and whether its first and its last frames decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/formats/format.h"
#include "engine/picture.h"

namespace quarrix::platform {

// Frames above this are refused before decoding: no phone or camera records one (8K is 33 MP).
constexpr std::int64_t kMaxVideoFramePixels = 64'000'000;

// Decodes the first frame and the frames from the last key frame to the end of the video of the
// given length in src. Unchecked when FFmpeg knows neither the container nor the video codec;
// checked and not whole when the first or the last frame does not decode. The picture is the first
// frame, reduced to at most maxSide pixels on its long side (0: none made). Each call has its own
// demuxer and decoder, single-threaded, so calls may run on several threads at once.
formats::DataCheck checkVideoFrames(formats::ByteSource& src, std::int64_t length, int maxSide = 1024);

// The first frame of a video held in memory, for a window: RGB, at most maxSide on its long side.
struct VideoFrame {
    std::shared_ptr<const Picture> picture;
    double durationSeconds = 0.0;  // 0 unknown
};
std::optional<VideoFrame> firstVideoFrame(const std::uint8_t* data, std::size_t size, int maxSide = 1024);

}  // namespace quarrix::platform
