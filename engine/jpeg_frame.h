// Which JPEG frames the walks accept: a leaf that the JPEG walks and the RAW previews share.
#pragma once

#include <cstdint>

namespace quarrix {

// The frame-header codes the walks accept and take the picture's size from: baseline (C0), extended
// (C1) and progressive (C2) frames, and their arithmetic-coded forms (C9, CA), which libjpeg decodes.
inline bool isAcceptedFrame(std::uint8_t code) {
    // Not the lossless (C3, CB) nor the hierarchical frames (C5 to C7, CD to CF).
    return code == 0xC0 || code == 0xC1 || code == 0xC2 || code == 0xC9 || code == 0xCA;
}

}  // namespace quarrix
