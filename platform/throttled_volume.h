// A volume that delivers its bytes no faster than a set rate, as a card in a reader does: for
// measuring a scan that waits on the drive rather than on the processor.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "disk/volume.h"

namespace quarrix::platform {

class ThrottledVolume : public disk::Volume {
public:
    ThrottledVolume(std::unique_ptr<disk::Volume> inner, double bytesPerSecond);
    std::uint64_t size() const override { return inner_->size(); }
    std::int64_t readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err) override;
    std::string errorText(int err) const override { return inner_->errorText(err); }
    std::string describe() const override { return inner_->describe(); }
    std::uint64_t dataFrom(std::uint64_t offset) override { return inner_->dataFrom(offset); }
    std::uint64_t holeFrom(std::uint64_t offset) override { return inner_->holeFrom(offset); }
    // The partition it is: a report or session of the card must read the same slowed or not.
    std::uint64_t offsetInSource() const override { return inner_->offsetInSource(); }
    void preferDirectReads() override { inner_->preferDirectReads(); }

private:
    std::unique_ptr<disk::Volume> inner_;
    double rate_;
    std::mutex mutex_;
    // When the bytes delivered so far are due; a read waits until its own bytes are.
    std::chrono::steady_clock::time_point due_{};
};

}  // namespace quarrix::platform
