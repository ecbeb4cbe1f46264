/*
 * Copies a whole volume into an image file and writes a mapfile beside it that records how the
 * reading went. Every refusal comes first, so the drive is not read until the folder, both names
 * and the free room have passed. The image then grows under a temporary name, span by span, and
 * gets its final name only after the mapfile is written. An early return leaves ok false and puts
 * the reason in why.
 */
#include "engine/scan/card_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace quarrix {

namespace {

constexpr std::size_t kSpan = std::size_t{16} << 20;  // as the scan reads ahead
constexpr std::uint64_t kSector = 512;

// An empty folder turns into "/", but cacheCard refuses it, since an empty path is not a
// directory.
std::string withSlash(const std::string& folder) {
    return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

// A failed query counts as no room, which refuses the copy rather than starting one that may not
// fit.
std::uint64_t freeRoom(const std::string& folder) {
    std::error_code ec;
    const std::filesystem::space_info info = std::filesystem::space(folder, ec);
    return ec ? 0 : info.available;
}

// pwrite may take fewer bytes than asked, so data, n and at advance together until nothing is
// left. On failure errno is still set for the caller's message.
bool writeAllAt(int fd, const std::uint8_t* data, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        const ssize_t put = ::pwrite(fd, data, n, static_cast<off_t>(at));
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        n -= static_cast<std::size_t>(put);
        at += static_cast<std::uint64_t>(put);
    }
    return true;
}

// Rounds up to whole units of 2^20 bytes: 1,048,577 bytes read as 2 MB.
std::string sizeText(std::uint64_t bytes) {
    return std::to_string((bytes + (std::uint64_t{1} << 20) - 1) >> 20) + " MB";
}

}  // namespace

CardCache cacheCard(disk::DriveHandle& drive, const std::string& folder, const std::string& baseName,
                    const disk::WriteGuard* guard, const std::string& commandLine,
                    const std::function<void(std::uint64_t, std::uint64_t)>& progress, const RoomOf& roomOf) {
    CardCache c;
    if (!drive.valid()) {
        c.why = "no card to cache";
        return c;
    }
    const std::string dir = withSlash(folder);
    c.imagePath = dir + baseName + ".img";
    c.mapfilePath = c.imagePath + ".map";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        c.why = "the cache folder " + folder + " is not a folder";
        return c;
    }
    if (guard) {
        const std::string no = guard->refusal(c.imagePath);
        if (!no.empty()) {
            c.why = "the card cannot be cached on itself: " + no;
            return c;
        }
    }
    // symlink_status looks at the link itself, so a dangling link counts as existing too. A status
    // that cannot be determined also refuses.
    for (const std::string& p : {c.imagePath, c.mapfilePath})
        if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found) {
            c.why = p + " exists already: scan that image, or remove it";
            return c;
        }
    const std::uint64_t size = drive.volume()->size();
    const std::uint64_t room = roomOf ? roomOf(folder) : freeRoom(folder);
    // The mapfile and the file system's own blocks need a little beside the image.
    const std::uint64_t need = size + (std::uint64_t{8} << 20);
    if (room < need) {
        c.why = "no room for the card's image in " + folder + ": it needs " + sizeText(need) + ", " +
                sizeText(room) + " are free";
        return c;
    }

    // Created through the one writer (its checks, an exclusive fresh name), then filled in place.
    disk::TempFile temp;
    // Creates the temporary file empty; the loop below fills it through its own descriptor.
    disk::WriteOutcome made = disk::writeTemporary(c.imagePath, nullptr, 0, false, guard, temp);
    if (!made.ok) {
        c.why = made.why;
        return c;
    }
    const int fd = ::open(temp.path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        c.why = c.imagePath + ": " + std::strerror(errno);
        return c;
    }
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    std::vector<std::uint8_t> span(kSpan);
    for (std::uint64_t at = 0; at < size; at += kSpan) {
        // Only the last span can be shorter. kSpan is a multiple of kSector, so at / kSector is
        // exact: the second span starts at sector 32768.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSpan, size - at));
        drive.readAtSector(static_cast<std::int64_t>(at / kSector), span.data(), n);
        // Checked before the write, so a span interrupted by a stop never reaches the image.
        if (drive.stopped()) {
            c.why = "stopped while the card was being cached";
            return c;
        }
        if (!writeAllAt(fd, span.data(), n, at)) {
            c.why = c.imagePath + ": " + std::strerror(errno);
            return c;
        }
        if (progress) progress(at + n, size);
    }
    // The data must be on disk before the image gets its final name, and close can report a late
    // write error too.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        closer.fd = -1;
        c.why = c.imagePath + ": " + std::strerror(errno);
        return c;
    }
    closer.fd = -1;

    // A partial last sector counts as a whole one: 1000 bytes make 2 sectors.
    const auto sectors = static_cast<std::int64_t>((size + kSector - 1) / kSector);
    const std::string map = disk::ddrescueMapfile(drive.rescueMap(), sectors, 0, commandLine);
    // Written before the rename, so an image under its final name already has its mapfile; if the
    // rename fails, the mapfile is removed again.
    const disk::WriteOutcome mapped = disk::writeFileAtomically(
        c.mapfilePath, reinterpret_cast<const std::uint8_t*>(map.data()), map.size(), true, guard);
    if (!mapped.ok) {
        c.why = mapped.why;
        return c;
    }
    const disk::WriteOutcome placed = disk::renameIntoPlace(temp, c.imagePath, guard);
    if (!placed.ok) {
        std::filesystem::remove(c.mapfilePath, ec);
        c.why = placed.why;
        return c;
    }
    std::string error;
    // Parsed from the same text that was written, so unfinished agrees with the mapfile.
    disk::parseDdrescueMapfile(map, sectors, 0, c.unfinished, error);
    c.ok = true;
    return c;
}

}  // namespace quarrix
