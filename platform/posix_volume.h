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
    // A block device that has failed a read is read around the page cache from then on: the
    // kernel's read-ahead would turn one request into many, each retried by a failing card. An
    // image keeps the cache.
    void preferDirectReads() override;
    // Reads around the page cache from now on (O_DIRECT, through aligned buffers), whatever the
    // source; false, changing nothing, where the system refuses it.
    bool readDirect();
    bool readsDirect() const { return direct_ != nullptr; }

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
    // Around the cache: the second descriptor, its alignment and its buffer.
    struct Direct;
    std::unique_ptr<Direct> direct_;
    std::int64_t readDirectAt(std::uint64_t at, std::uint8_t* buf, std::size_t n, int& err);
};

}  // namespace quarrix::platform
