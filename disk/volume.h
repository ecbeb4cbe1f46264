// The byte source behind a drive: a block device, an image file, a forensic image or a partition
// inside one. Read-only by construction: there is no write call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarrix::disk {

class Volume {
public:
    virtual ~Volume() = default;
    // Size of the volume in bytes.
    virtual std::uint64_t size() const = 0;
    // Reads up to n bytes at the byte offset. Returns the count read (short only at the end of the
    // volume) or -1 with err set to an errno value.
    virtual std::int64_t readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err) = 0;
    // Text for an error this volume reported; strerror by default.
    virtual std::string errorText(int err) const;
    // A short human name: the device node or image path, and the partition.
    virtual std::string describe() const = 0;
    // Where the volume begins on the device or image it is part of (a partition's offset), in bytes.
    virtual std::uint64_t offsetInSource() const { return 0; }
    // Called once the volume has failed a read: a device may then read around the system's cache and
    // its read-ahead, so one request stays one request on the device. Nothing by default.
    virtual void preferDirectReads() {}
    // A sparse image stores only what was written: the rest, its holes, reads as zeros. The first
    // byte at or after offset that may be stored, and the first at or after it that lies in a hole
    // (size() when there is none). A volume that cannot tell holds no holes.
    virtual std::uint64_t dataFrom(std::uint64_t offset) { return offset; }
    virtual std::uint64_t holeFrom(std::uint64_t offset) {
        (void)offset;
        return size();
    }
};

}  // namespace quarrix::disk
