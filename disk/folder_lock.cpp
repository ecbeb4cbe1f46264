#include "disk/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarrix::disk {

namespace {

// What the holder wrote into the lock file: its process id and what it runs, on one line.
std::string holderText(int fd) {
    char buf[1024];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return "another process";
    std::string text(buf, static_cast<std::size_t>(n));
    if (const std::size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    return text.empty() ? "another process" : text;
}

}  // namespace

std::unique_ptr<FolderLock> FolderLock::take(const std::string& folder, const std::string& holder,
                                             std::string& why) {
    const std::string dir = folder.empty() ? "./" : folder.back() == '/' ? folder : folder + "/";
    const std::string path = dir + kFolderLockName;
    // A holder unlinks the file before it lets go, so the file locked may be gone by then: the lock
    // counts only on the file that still stands at the name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Never through a link, and never blocking on a FIFO planted at the name.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0) {
            why = "cannot lock the folder " + folder + ": " + path + ": " +
                  (errno == ELOOP ? std::string("is a link") : std::string(std::strerror(errno)));
            return nullptr;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            why = "cannot lock the folder " + folder + ": " + path + " is not a file";
            return nullptr;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) {
                // Its holder writes the line just after taking the lock: give it that moment.
                std::string who = holderText(fd);
                for (int i = 0; i < 20 && who == "another process"; ++i) {
                    ::usleep(5000);
                    who = holderText(fd);
                }
                ::close(fd);
                why = "another scan is writing into " + folder + " (" + who +
                      "): wait until it ends, or choose another folder";
            } else {
                ::close(fd);
                why = "cannot lock the folder " + folder + ": " + std::strerror(err);
            }
            return nullptr;
        }
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
            ::close(fd);  // the holder before us removed it as we locked it: lock the new one
            continue;
        }
        const std::string line = "pid " + std::to_string(::getpid()) + ": " + holder + "\n";
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
            // The lock holds all the same; only the name of its holder is missing.
        }
        return std::unique_ptr<FolderLock>(new FolderLock(fd, path));
    }
    why = "cannot lock the folder " + folder + ": its lock file keeps being replaced";
    return nullptr;
}

FolderLock::~FolderLock() {
    // Removed while still locked, so no one can lock the file just before it goes.
    ::unlink(path_.c_str());
    ::close(fd_);
}

}  // namespace quarrix::disk
