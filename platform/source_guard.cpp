#include "platform/source_guard.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "platform/mounts.h"

namespace quarrix::platform {

namespace {

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

SourceGuard::SourceGuard(std::string sourcePath) : source_(std::move(sourcePath)) {
    struct stat st {};
    if (::stat(source_.c_str(), &st) != 0) return;
    known_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    block_ = S_ISBLK(st.st_mode);
    rdev_ = st.st_rdev;
    if (!block_) return;
    // A loop device's data is its backing file: writing that file writes the source.
    std::ifstream in("/sys/dev/block/" + std::to_string(major(rdev_)) + ":" + std::to_string(minor(rdev_)) +
                     "/loop/backing_file");
    std::string backing;
    struct stat b {};
    if (std::getline(in, backing) && !backing.empty() && ::stat(backing.c_str(), &b) == 0) {
        backingKnown_ = true;
        backingDev_ = b.st_dev;
        backingIno_ = b.st_ino;
        backing_ = backing;
    }
}

std::string SourceGuard::refusal(const std::string& path) const {
    if (!known_) return {};
    // The path itself, through any link at it: the image or the device node under another name.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (st.st_dev == dev_ && st.st_ino == ino_)
            return "refusing to write " + path + ": it is the source " + source_ + " itself";
        if (block_ && S_ISBLK(st.st_mode) && st.st_rdev == rdev_)
            return "refusing to write " + path + ": it is the source device " + source_;
        if (backingKnown_ && st.st_dev == backingDev_ && st.st_ino == backingIno_)
            return "refusing to write " + path + ": it is the image " + backing_ + " behind the source " +
                   source_;
    }
    const std::string folder = folderOf(path);
    std::lock_guard<std::mutex> lock(m_);
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
        std::string why, refused;
        if (outputOnSourceDevice(folder, source_, why))
            refused = "refusing to write " + path + " onto the device it is recovered from (" + why + ")";
        it = folders_.emplace(folder, refused).first;
    }
    return it->second;
}

}  // namespace quarrix::platform
