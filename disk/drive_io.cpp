#include "disk/drive_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarrix::disk {

std::string Volume::errorText(int err) const { return std::strerror(err); }

void DriveHandle::attach(std::unique_ptr<Volume> v) {
    volume_ = std::move(v);
    position_ = 0;
    lastError_ = 0;
}

void DriveHandle::close() {
    volume_.reset();
    position_ = 0;
}

void DriveHandle::seekToSector(std::int64_t sector) {
    position_ = static_cast<std::uint64_t>(sector) * 512u;
}

ReadResult DriveHandle::readAtOffset(std::uint64_t offset, std::uint8_t* buf, std::size_t n) {
    if (!volume_) {
        lastError_ = EBADF;
        return {false, 0};
    }
    const std::uint64_t size = volume_->size();
    std::size_t inside = 0;
    if (offset < size) inside = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - offset));
    std::size_t done = 0;
    while (done < inside) {
        int err = 0;
        std::int64_t got = volume_->readAt(offset + done, buf + done, inside - done, err);
        if (got < 0) {
            lastError_ = err ? err : EIO;
            return {false, static_cast<std::int64_t>(done)};
        }
        if (got == 0) {  // the source ended before the size it claims: a truncated image
            lastError_ = EIO;
            return {false, static_cast<std::int64_t>(done)};
        }
        done += static_cast<std::size_t>(got);
    }
    if (inside < n) std::memset(buf + inside, 0, n - inside);
    return {true, static_cast<std::int64_t>(n)};
}

ReadResult DriveHandle::readSequential(std::uint8_t* buf, std::size_t n) {
    ReadResult r = readAtOffset(position_, buf, n);
    position_ += static_cast<std::uint64_t>(r.ok ? n : static_cast<std::size_t>(r.bytes));
    return r;
}

bool DriveHandle::readAtSector(std::int64_t sector, std::uint8_t* buf, std::size_t n) {
    seekToSector(sector);
    return readSequential(buf, n).ok;
}

std::string DriveHandle::systemErrorText() const {
    if (lastError_ == 0) return {};
    if (volume_) return volume_->errorText(lastError_);
    return std::strerror(lastError_);
}

}  // namespace quarrix::disk
