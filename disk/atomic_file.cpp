#include "disk/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quarrix::disk {

namespace {

bool writeAll(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

WriteOutcome failed(const std::string& path, int err) {
    WriteOutcome o;
    o.err = err ? err : EIO;
    o.why = "cannot write " + path + ": " + std::strerror(o.err);
    return o;
}

}  // namespace

bool isFreeOrRegular(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

namespace {

// Refused by the guard, or something other than a regular file at path: "" when path may be written.
bool mayWrite(const std::string& path, const WriteGuard* guard, WriteOutcome& o) {
    if (guard) {
        if (std::string why = guard->refusal(path); !why.empty()) {
            o = WriteOutcome{};
            o.why = why;
            return false;
        }
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A rename would replace a link or a FIFO someone put there, and opening one could block.
        o = failed(path, S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
        o.why = "cannot write " + path + ": something other than a file is there";
        return false;
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

void TempFile::discard() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    path_.clear();
}

WriteOutcome writeTemporaryFrom(const std::string& path, const ChunkSource& next, bool sync,
                                const WriteGuard* guard, TempFile& out) {
    out.discard();
    WriteOutcome refused;
    if (!mayWrite(path, guard, refused)) return refused;
    const std::string folder = folderOf(path);
    const std::string name = path.substr(folder.size());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp =
            folder + "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".part";
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return failed(path, errno);
        }
        errno = 0;
        bool ok = true;
        int err = 0;
        for (;;) {
            const std::uint8_t* data = nullptr;
            std::size_t n = 0;
            if (!next(data, n, err)) {
                ok = false;
                break;
            }
            if (n == 0) break;
            if (!writeAll(fd, data, n)) {
                ok = false;
                err = errno;
                break;
            }
        }
        if (ok && sync && ::fsync(fd) != 0) {
            ok = false;
            err = errno;
        }
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            ::unlink(temp.c_str());
            return failed(path, err);
        }
        out.path_ = temp;
        WriteOutcome o;
        o.ok = true;
        return o;
    }
    return failed(path, EEXIST);
}

WriteOutcome writeTemporary(const std::string& path, const std::uint8_t* data, std::size_t n, bool sync,
                            const WriteGuard* guard, TempFile& out) {
    bool given = false;
    return writeTemporaryFrom(
        path,
        [&](const std::uint8_t*& chunk, std::size_t& size, int&) {
            chunk = data;
            size = given ? 0 : n;
            given = true;
            return true;
        },
        sync, guard, out);
}

WriteOutcome renameIntoPlace(TempFile& temp, const std::string& path, const WriteGuard* guard) {
    WriteOutcome o;
    if (!temp.valid()) return failed(path, ENOENT);
    if (!mayWrite(path, guard, o)) {
        temp.discard();
        return o;
    }
    // A rename across folders could cross file systems and would no longer be one step.
    if (folderOf(temp.path_) != folderOf(path)) {
        temp.discard();
        return failed(path, EXDEV);
    }
    if (std::rename(temp.path_.c_str(), path.c_str()) != 0) {
        const int err = errno;
        temp.discard();
        return failed(path, err);
    }
    temp.path_.clear();
    o.ok = true;
    return o;
}

WriteOutcome writeFileAtomically(const std::string& path, const std::uint8_t* data, std::size_t n, bool sync,
                                 const WriteGuard* guard) {
    TempFile temp;
    const WriteOutcome written = writeTemporary(path, data, n, sync, guard, temp);
    if (!written.ok) return written;
    return renameIntoPlace(temp, path, guard);
}

}  // namespace quarrix::disk
