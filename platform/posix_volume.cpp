#include "platform/posix_volume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

PosixVolume::~PosixVolume() {
    ::close(fd_);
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
