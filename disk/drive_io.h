// Sector addressing over the open volume: the only way the program reads the drive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "disk/volume.h"

namespace quarrix::disk {

struct ReadResult {
    bool ok = false;
    std::int64_t bytes = 0;
};

// The open volume, its read position and the last error of a call on it.
class DriveHandle {
public:
    bool valid() const { return volume_ != nullptr; }
    Volume* volume() const { return volume_.get(); }
    std::uint64_t position() const { return position_; }

    // Replaces the open volume (closing the previous one). A null volume leaves the handle invalid.
    void attach(std::unique_ptr<Volume> v);
    void close();

    void seekToSector(std::int64_t sector);
    // Reads n bytes at the position into buf and advances the position past them. The part of a read
    // that lies beyond the end of the volume reads as zeros and is no error: a scan area picked larger
    // than the card must not turn every block past its end into a message. An I/O error is one; the
    // sectors around a bad one are still read, and the bad ones read as zeros.
    ReadResult readSequential(std::uint8_t* buf, std::size_t n);
    // Reads n bytes from byte offset sector * 512 into buf, as readSequential does, and leaves the
    // position after them.
    bool readAtSector(std::int64_t sector, std::uint8_t* buf, std::size_t n);
    // As readAtSector, but gives up at the first error without reading the span again sector by
    // sector: for read-ahead, whose caller reads the blocks singly after a failure.
    bool tryReadAtSector(std::int64_t sector, std::uint8_t* buf, std::size_t n);
    // The system's text for the error the last failed call left behind ("" when there is none).
    std::string systemErrorText() const;

private:
    ReadResult readAtOffset(std::uint64_t offset, std::uint8_t* buf, std::size_t n, bool retrySectors = true);
    std::unique_ptr<Volume> volume_;
    std::uint64_t position_ = 0;
    int lastError_ = 0;
};

}  // namespace quarrix::disk
