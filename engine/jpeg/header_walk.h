// The JPEG header walk: from a start-of-image marker to the first start of scan.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/jpeg_frame.h"

namespace quarrix {

inline int readBE16(std::uint8_t high, std::uint8_t low) {
    return high * 256 + low;
}
int headerWalk(ScanState& s);
// The header walk of e's state, told to e's timer: the walk itself sees only the state.
inline int timedHeaderWalk(Engine& e) {
    TimedStep step(e.timer, EngineStep::HeaderWalk);
    return headerWalk(e.s);
}
// Index of the first FF D8 FF at or after from, below end; end when there is none.
std::int64_t findStartMarker(const std::uint8_t* data, std::int64_t from, std::int64_t end);

}  // namespace quarrix
