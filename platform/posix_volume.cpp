#include "platform/posix_volume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarrix::platform {

namespace {

std::string systemText(int err) {
    return std::strerror(err);
}

}  // namespace

PosixVolume::PosixVolume(int fd, std::string path, std::string label, bool blockDevice,
                         std::uint64_t sourceSize, ByteWindow window)
    : fd_(fd),
      path_(std::move(path)),
      label_(std::move(label)),
      blockDevice_(blockDevice),
      sourceSize_(sourceSize),
      window_(window) {}

struct PosixVolume::Direct {
    int fd = -1;
    std::size_t align = 4096;
    void* buf = nullptr;
    std::size_t capacity = 0;
    ~Direct() {
        if (fd >= 0) ::close(fd);
        std::free(buf);
    }
};

PosixVolume::~PosixVolume() {
    ::close(fd_);
}

void PosixVolume::preferDirectReads() {
    if (blockDevice_) readDirect();
}

bool PosixVolume::readDirect() {
    if (direct_) return true;
    // Opened anew through the descriptor, so it is the same file even if the path has moved.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_DIRECT);
    if (fd < 0) return false;
    auto d = std::make_unique<Direct>();
    d->fd = fd;
    int sectorBytes = 0;
    if (blockDevice_ && ::ioctl(fd, BLKSSZGET, &sectorBytes) == 0 && sectorBytes >= 512)
        d->align = static_cast<std::size_t>(sectorBytes);
    direct_ = std::move(d);
    return true;
}

// O_DIRECT wants the position, the length and the buffer aligned: the aligned stretch around
// [at, at + n) is read into a buffer of its own and the asked part copied out.
std::int64_t PosixVolume::readDirectAt(std::uint64_t at, std::uint8_t* buf, std::size_t n, int& err) {
    Direct& d = *direct_;
    const std::uint64_t a = d.align;
    const std::uint64_t from = at / a * a;
    const std::uint64_t to = std::min<std::uint64_t>((at + n + a - 1) / a * a, (sourceSize_ + a - 1) / a * a);
    const auto span = static_cast<std::size_t>(to - from);
    if (span > d.capacity) {
        void* p = nullptr;
        if (::posix_memalign(&p, std::max<std::size_t>(d.align, 4096), span) != 0) {
            err = ENOMEM;
            return -1;
        }
        std::free(d.buf);
        d.buf = p;
        d.capacity = span;
    }
    auto* bytes = static_cast<std::uint8_t*>(d.buf);
    std::size_t done = 0;
    while (done < span) {
        const ssize_t got = ::pread(d.fd, bytes + done, span - done, static_cast<off_t>(from + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            if (done == 0) {
                err = errno;
                return -1;
            }
            break;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
        if (done < span) break;  // short at the end or at an error, as through the cache
    }
    const std::uint64_t skip = at - from;
    if (done <= skip) {
        if (done < span && done > 0) {
            // The error lies before the first byte asked for.
            err = EIO;
            return -1;
        }
        return 0;
    }
    const std::size_t got = std::min<std::size_t>(n, done - static_cast<std::size_t>(skip));
    std::memcpy(buf, bytes + skip, got);
    return static_cast<std::int64_t>(got);
}

std::unique_ptr<PosixVolume> PosixVolume::open(const std::string& path, std::string& error, ByteWindow window,
                                               const std::string& label) {
    // O_NONBLOCK keeps a FIFO or a tape from holding the open; it is cleared once the node is known
    // to be a file or a block device.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": " + systemText(errno);
        return nullptr;
    }
    auto fail = [&](const std::string& why) {
        ::close(fd);
        error = path + ": " + why;
        return nullptr;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(systemText(errno));
    if (S_ISDIR(st.st_mode)) return fail(systemText(EISDIR));
    const bool blockDevice = S_ISBLK(st.st_mode);
    if (!blockDevice && !S_ISREG(st.st_mode)) return fail("not a disk, partition or image file");
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return fail(systemText(errno));

    std::uint64_t sourceSize = 0;
    if (blockDevice) {
        if (::ioctl(fd, BLKGETSIZE64, &sourceSize) != 0) return fail(systemText(errno));
    } else {
        sourceSize = static_cast<std::uint64_t>(st.st_size);
    }
    std::string windowError;
    if (!fitWindow(window, sourceSize, windowError))
        return fail((label.empty() ? std::string("the part asked for ") : label + " ") + windowError);
    // The scan reads front to back; a larger read-ahead is the cheap win on cards and disks.
    ::posix_fadvise(fd, static_cast<off_t>(window.offset), static_cast<off_t>(window.length),
                    POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<PosixVolume>(new PosixVolume(fd, path, label, blockDevice, sourceSize, window));
}

std::int64_t PosixVolume::readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err) {
    if (offset >= window_.length) return 0;
    const std::uint64_t room = window_.length - offset;
    const std::size_t want = room < n ? static_cast<std::size_t>(room) : n;
    if (direct_) return readDirectAt(window_.offset + offset, buf, want, err);
    std::size_t done = 0;
    while (done < want) {
        const ssize_t got =
            ::pread(fd_, buf + done, want - done, static_cast<off_t>(window_.offset + offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            if (done > 0) break;  // hand over what was read; the next call reports the error
            err = errno;
            return -1;
        }
        if (got == 0) break;  // the file is shorter now than when it was opened
        done += static_cast<std::size_t>(got);
        // A file or a device reads short only at its end or at an error: the caller reads on from
        // there sector by sector, so the drive is not asked for the bad sector twice in one go.
        if (done < want) break;
    }
    return static_cast<std::int64_t>(done);
}

namespace {

// lseek with SEEK_DATA or SEEK_HOLE at offset of the file: where that kind of stretch begins, the
// file's end when none follows, or -1 when the file system cannot tell. Only the descriptor's offset
// changes, which no read of ours uses.
off_t seekTo(int fd, off_t offset, int whence, off_t fileEnd) {
    const off_t at = ::lseek(fd, offset, whence);
    if (at >= 0) return at;
    return errno == ENXIO ? fileEnd : -1;
}

// A file offset from seekTo as an offset of the window, no earlier than from.
std::uint64_t inWindow(off_t at, std::uint64_t from, const ByteWindow& w) {
    const auto a = static_cast<std::uint64_t>(at);
    return std::clamp<std::uint64_t>(a > w.offset ? a - w.offset : 0, from, w.length);
}

}  // namespace

std::uint64_t PosixVolume::dataFrom(std::uint64_t offset) {
    // A device has no holes; a disk's zeros are read like any other bytes.
    if (blockDevice_ || offset >= window_.length) return offset;
    const off_t at = seekTo(fd_, static_cast<off_t>(window_.offset + offset), SEEK_DATA,
                            static_cast<off_t>(window_.offset + window_.length));
    return at < 0 ? offset : inWindow(at, offset, window_);
}

std::uint64_t PosixVolume::holeFrom(std::uint64_t offset) {
    if (blockDevice_ || offset >= window_.length) return window_.length;
    const off_t at = seekTo(fd_, static_cast<off_t>(window_.offset + offset), SEEK_HOLE,
                            static_cast<off_t>(window_.offset + window_.length));
    return at < 0 ? window_.length : inWindow(at, offset, window_);
}

std::string PosixVolume::describe() const {
    return label_.empty() ? path_ : path_ + ", " + label_;
}

}  // namespace quarrix::platform
