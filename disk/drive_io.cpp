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

// Reads [offset, offset + n) of the volume into buf in one go where it can. When that fails, the rest
// is read again sector by sector so that one bad sector costs only its own 512 bytes (they read as
// zeros) and not the photos around it; the read still reports the failure and its error.
static bool readSpan(Volume& v, std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& lastError) {
    std::size_t done = 0;
    while (done < n) {
        int err = 0;
        std::int64_t got = v.readAt(offset + done, buf + done, n - done, err);
        if (got <= 0) {
            // got == 0 inside the claimed size: the source is shorter than it says (a truncated image)
            lastError = got < 0 && err ? err : EIO;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

ReadResult DriveHandle::readAtOffset(std::uint64_t offset, std::uint8_t* buf, std::size_t n, bool retrySectors) {
    if (!volume_) {
        lastError_ = EBADF;
        return {false, 0};
    }
    const std::uint64_t size = volume_->size();
    std::size_t inside = 0;
    if (offset < size) inside = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - offset));
    bool ok = readSpan(*volume_, offset, buf, inside, lastError_);
    if (!ok && !retrySectors) return {false, 0};
    if (!ok) {
        for (std::size_t at = 0; at < inside; at += 512) {
            std::size_t piece = std::min<std::size_t>(512, inside - at);
            int err = 0;
            if (!readSpan(*volume_, offset + at, buf + at, piece, err)) std::memset(buf + at, 0, piece);
        }
    }
    if (inside < n) std::memset(buf + inside, 0, n - inside);
    return {ok, static_cast<std::int64_t>(n)};
}

ReadResult DriveHandle::readSequential(std::uint8_t* buf, std::size_t n) {
    ReadResult r = readAtOffset(position_, buf, n);
    position_ += static_cast<std::uint64_t>(r.bytes);
    return r;
}

bool DriveHandle::readAtSector(std::int64_t sector, std::uint8_t* buf, std::size_t n) {
    seekToSector(sector);
    return readSequential(buf, n).ok;
}

bool DriveHandle::tryReadAtSector(std::int64_t sector, std::uint8_t* buf, std::size_t n) {
    return readAtOffset(static_cast<std::uint64_t>(sector) * 512u, buf, n, false).ok;
}

std::string DriveHandle::systemErrorText() const {
    if (lastError_ == 0) return {};
    if (volume_) return volume_->errorText(lastError_);
    return std::strerror(lastError_);
}

}  // namespace quarrix::disk
