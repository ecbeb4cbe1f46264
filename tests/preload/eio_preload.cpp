// Loaded with LD_PRELOAD into quarrix-cli by the tests: the image file named by QUARRIX_EIO_PATH
// then behaves like a card with bad sectors at QUARRIX_EIO_SECTORS (a comma-separated list). A read
// that reaches one hands over the bytes before it and fails with EIO when it starts on one, as a
// block device does. Every read of the file is appended to QUARRIX_EIO_LOG as "first last" sectors.
// A list item "A-B" is the sectors A to B. QUARRIX_EIO_DELAY_MS makes each read that meets a bad
// sector answer only after that long, as a failing card does after its retries; no signal cuts the
// wait short, as none cuts a device's.
// Like a card, the file has no holes: a sparse image's zeros would otherwise never be read, bad or not.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <set>
#include <string>

namespace {

using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using LseekFn = off_t (*)(int, off_t, int);

struct Target {
    bool ready = false, active = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::set<long long> bad;              // single sectors
    std::map<long long, long long> runs;  // first -> last, for A-B items
    long delayMs = 0;
    std::string log;
    PreadFn real = nullptr;
    LseekFn realLseek = nullptr;
};

Target& target() {
    static Target t;
    if (t.ready) return t;
    t.ready = true;
    t.real = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, "pread64"));
    t.realLseek = reinterpret_cast<LseekFn>(dlsym(RTLD_NEXT, "lseek64"));
    const char* path = std::getenv("QUARRIX_EIO_PATH");
    struct stat st {};
    if (!path || ::stat(path, &st) != 0) return t;
    t.dev = st.st_dev;
    t.ino = st.st_ino;
    t.active = true;
    if (const char* list = std::getenv("QUARRIX_EIO_SECTORS")) {
        for (const char* p = list; *p;) {
            char* end = nullptr;
            const long long v = std::strtoll(p, &end, 10);
            if (end == p) break;
            if (*end == '-') {
                const char* from = end + 1;
                const long long last = std::strtoll(from, &end, 10);
                if (end == from) break;
                t.runs[v] = last;
            } else {
                t.bad.insert(v);
            }
            p = *end == ',' ? end + 1 : end;
        }
    }
    if (const char* log = std::getenv("QUARRIX_EIO_LOG")) t.log = log;
    if (const char* d = std::getenv("QUARRIX_EIO_DELAY_MS")) t.delayMs = std::strtol(d, nullptr, 10);
    return t;
}

ssize_t faultyPread(int fd, void* buf, size_t n, off_t off) {
    Target& t = target();
    struct stat st {};
    if (!t.active || n == 0 || ::fstat(fd, &st) != 0 || st.st_dev != t.dev || st.st_ino != t.ino)
        return t.real(fd, buf, n, off);
    const long long first = off / 512, last = (off + static_cast<off_t>(n) - 1) / 512;
    if (!t.log.empty()) {
        if (std::FILE* f = std::fopen(t.log.c_str(), "a")) {
            std::fprintf(f, "%lld %lld\n", first, last);
            std::fclose(f);
        }
    }
    long long hit = -1;  // the first bad sector the read meets
    if (const auto it = t.bad.lower_bound(first); it != t.bad.end() && *it <= last) hit = *it;
    auto run = t.runs.upper_bound(first);
    if (run != t.runs.begin() && std::prev(run)->second >= first) --run;
    if (run != t.runs.end() && run->first <= last) {
        const long long at = run->first < first ? first : run->first;
        if (hit < 0 || at < hit) hit = at;
    }
    if (hit < 0) return t.real(fd, buf, n, off);
    if (t.delayMs > 0) {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += t.delayMs / 1000;
        until.tv_nsec += (t.delayMs % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            ++until.tv_sec;
            until.tv_nsec -= 1000000000L;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }
    if (hit == first) {
        errno = EIO;
        return -1;
    }
    return t.real(fd, buf, static_cast<size_t>(hit * 512 - off), off);
}

bool isTarget(int fd) {
    const Target& t = target();
    struct stat st {};
    return t.active && ::fstat(fd, &st) == 0 && st.st_dev == t.dev && st.st_ino == t.ino;
}

off_t denseLseek(int fd, off_t off, int whence) {
    Target& t = target();
    if ((whence != SEEK_DATA && whence != SEEK_HOLE) || !isTarget(fd)) return t.realLseek(fd, off, whence);
    struct stat st {};
    ::fstat(fd, &st);
    if (off >= st.st_size) {
        errno = ENXIO;
        return -1;
    }
    return t.realLseek(fd, whence == SEEK_DATA ? off : st.st_size, SEEK_SET);
}

}  // namespace

extern "C" off_t lseek64(int fd, off_t off, int whence) {
    return denseLseek(fd, off, whence);
}
extern "C" off_t lseek(int fd, off_t off, int whence) {
    return denseLseek(fd, off, whence);
}
extern "C" ssize_t pread64(int fd, void* buf, size_t n, off_t off) {
    return faultyPread(fd, buf, n, off);
}
extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    return faultyPread(fd, buf, n, off);
}
