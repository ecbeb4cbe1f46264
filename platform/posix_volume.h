// A block device node or an image file read with pread through the page cache. The descriptor is
// opened O_RDONLY, so nothing this program does can write to the source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "disk/volume.h"
#include "platform/byte_window.h"

namespace quarrix::platform {

class PosixVolume final : public disk::Volume {
public:
    // Opens path read-only and presents the window of it (the whole of it by default). label names
    // the part in describe() ("partition 2"). Null with error set when the path is missing, is not a
    // block device or regular file, or the window does not lie inside it.
    static std::unique_ptr<PosixVolume> open(const std::string& path, std::string& error,
                                             ByteWindow window = {}, const std::string& label = {});
    ~PosixVolume() override;
    PosixVolume(const PosixVolume&) = delete;
    PosixVolume& operator=(const PosixVolume&) = delete;

    std::uint64_t size() const override { return window_.length; }
    std::int64_t readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err) override;
    std::string describe() const override;
    std::uint64_t dataFrom(std::uint64_t offset) override;
    std::uint64_t holeFrom(std::uint64_t offset) override;

    bool isBlockDevice() const { return blockDevice_; }
    std::uint64_t sourceSize() const { return sourceSize_; }
    std::uint64_t windowOffset() const { return window_.offset; }
    std::uint64_t offsetInSource() const override { return window_.offset; }
    int descriptor() const { return fd_; }

private:
    PosixVolume(int fd, std::string path, std::string label, bool blockDevice, std::uint64_t sourceSize,
                ByteWindow window);
    int fd_;
    std::string path_;
    std::string label_;
    bool blockDevice_;
    std::uint64_t sourceSize_;
    ByteWindow window_;
};

}  // namespace quarrix::platform
