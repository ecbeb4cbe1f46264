// The part of a larger source that a volume presents as the whole of itself: a partition inside a
// disk or a whole-disk image.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace quarrix::platform {

struct ByteWindow {
    static constexpr std::uint64_t kToEnd = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t offset = 0;
    std::uint64_t length = kToEnd;  // kToEnd: everything from offset on
};

// Fits the window to a source of sourceSize bytes. A window that reaches past the end is refused,
// never cut short: reading a partition that the source does not hold whole would hand the scan a
// volume that silently ends early.
inline bool fitWindow(ByteWindow& w, std::uint64_t sourceSize, std::string& error) {
    if (w.offset > sourceSize) {
        error = "starts at byte " + std::to_string(w.offset) + ", past the end of the source (" +
                std::to_string(sourceSize) + " bytes)";
        return false;
    }
    if (w.length == ByteWindow::kToEnd) {
        w.length = sourceSize - w.offset;
        return true;
    }
    if (w.length > sourceSize - w.offset) {
        error = std::to_string(w.length) + " bytes from byte " + std::to_string(w.offset) +
                " reach past the end of the source (" + std::to_string(sourceSize) + " bytes)";
        return false;
    }
    return true;
}

}  // namespace quarrix::platform
