#include "platform/throttled_volume.h"

#include <algorithm>
#include <thread>

namespace quarrix::platform {

ThrottledVolume::ThrottledVolume(std::unique_ptr<disk::Volume> inner, double bytesPerSecond)
    : inner_(std::move(inner)), rate_(std::max(bytesPerSecond, 1.0)) {}

std::int64_t ThrottledVolume::readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err) {
    const std::int64_t got = inner_->readAt(offset, buf, n, err);
    if (got <= 0) return got;
    std::chrono::steady_clock::time_point until;
    {
        std::lock_guard lock(mutex_);
        // Time the drive sat idle is not saved up for later reads.
        due_ = std::max(due_, std::chrono::steady_clock::now());
        due_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(got) / rate_));
        until = due_;
    }
    std::this_thread::sleep_until(until);
    return got;
}

}  // namespace quarrix::platform
