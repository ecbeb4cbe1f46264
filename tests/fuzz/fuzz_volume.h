// The fuzzer's input as a card. A file system's metadata lies in a few places of an otherwise empty
// volume, so the input is a list of pieces, each "offset (4 bytes, little-endian), length (2 bytes),
// bytes", placed on a volume of zeros of at least kVolumeFloor bytes; a seed of a real file system
// then stays a few kilobytes. Pieces past kVolumeCap are dropped, so no input makes the volume large.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/drive_io.h"
#include "disk/filesystem_name.h"
#include "disk/volume.h"

namespace quarrix::fuzz {

constexpr std::uint64_t kVolumeFloor = 8ull << 20;
constexpr std::uint64_t kVolumeCap = 64ull << 20;

class PieceVolume final : public disk::Volume {
public:
    PieceVolume(const std::uint8_t* data, std::size_t size) {
        std::uint64_t end = kVolumeFloor;
        for (std::size_t at = 0; at + 6 <= size;) {
            const std::uint64_t offset = data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
                                         static_cast<std::uint64_t>(data[at + 3]) << 24;
            const std::size_t n = std::min<std::size_t>(data[at + 4] | data[at + 5] << 8, size - at - 6);
            at += 6;
            if (offset + n <= kVolumeCap && n > 0) {
                pieces_.push_back({offset, std::vector<std::uint8_t>(data + at, data + at + n)});
                end = std::max(end, offset + n);
            }
            at += n;
        }
        size_ = (end + 511) / 512 * 512;
    }
    std::uint64_t size() const override { return size_; }
    std::int64_t readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err) override {
        if (offset > size_) {
            err = EINVAL;
            return -1;
        }
        const std::uint64_t k = std::min<std::uint64_t>(n, size_ - offset);
        std::memset(buf, 0, k);
        for (const Piece& p : pieces_) {
            const std::uint64_t from = std::max(offset, p.offset);
            const std::uint64_t to = std::min(offset + k, p.offset + p.bytes.size());
            if (from < to) std::memcpy(buf + (from - offset), p.bytes.data() + (from - p.offset), to - from);
        }
        return static_cast<std::int64_t>(k);
    }
    std::string describe() const override { return "fuzz input"; }

    // The volume's first bytes, where its boot sector says what file system it holds.
    std::vector<std::uint8_t> head(std::size_t n) {
        std::vector<std::uint8_t> out(n);
        int err = 0;
        readAt(0, out.data(), n, err);
        return out;
    }

private:
    struct Piece {
        std::uint64_t offset;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Piece> pieces_;
    std::uint64_t size_ = 0;
};

// Attaches the input as a volume to drive and names its file system from its boot sector, as a drive
// change does; "" when the input holds none the program reads.
inline std::string openFileSystem(const std::uint8_t* data, std::size_t size, disk::DriveHandle& drive) {
    auto volume = std::make_unique<PieceVolume>(data, size);
    const std::vector<std::uint8_t> boot = volume->head(4096);
    const std::string fs = disk::fileSystemName(boot.data(), boot.size());
    drive.attach(std::move(volume));
    return fs;
}

}  // namespace quarrix::fuzz
