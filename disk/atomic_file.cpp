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

WriteOutcome writeFileAtomically(const std::string& path, const std::uint8_t* data, std::size_t n, bool sync,
                                 const WriteGuard* guard) {
    if (guard) {
        if (std::string why = guard->refusal(path); !why.empty()) {
            WriteOutcome o;
            o.why = why;
            return o;
        }
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A rename would replace a link or a FIFO someone put there, and opening one could block.
        WriteOutcome o = failed(path, S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
        o.why = "cannot write " + path + ": something other than a file is there";
        return o;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = folder + "." + name + "." + std::to_string(::getpid()) + "-" +
                                 std::to_string(attempt) + ".part";
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return failed(path, errno);
        }
        errno = 0;
        bool ok = writeAll(fd, data, n) && (!sync || ::fsync(fd) == 0);
        int err = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            ::unlink(temp.c_str());
            return failed(path, err);
        }
        WriteOutcome o;
        o.ok = true;
        return o;
    }
    return failed(path, EEXIST);
}

}  // namespace quarrix::disk
