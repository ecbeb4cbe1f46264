// The frame size of an H.264 stream from its sequence parameter set (ITU-T H.264, 7.3.2.1.1), for
// the videos whose container does not say it (AVCHD transport streams).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarrix::formats {

struct FrameSize {
    int width = 0, height = 0;  // 0 x 0 when none was found
};

// The size the first sequence parameter set in an Annex B byte stream (NAL units after 00 00 01
// start codes) gives, cropping applied. Reads nothing outside data.
FrameSize h264FrameSize(const std::uint8_t* data, std::size_t size);

}  // namespace quarrix::formats
