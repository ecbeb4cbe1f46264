// The write guard of an open source: no file the program writes may be the source itself (its image
// file, by any name or link, or its device node) or lie on a file system mounted from its storage.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

#include "disk/atomic_file.h"

namespace quarrix::platform {

class SourceGuard : public disk::WriteGuard {
public:
    explicit SourceGuard(std::string sourcePath);
    std::string refusal(const std::string& path) const override;

private:
    std::string source_;
    bool known_ = false;  // the source could be looked at
    dev_t dev_ = 0;       // the file system holding the source's own inode
    ino_t ino_ = 0;
    dev_t rdev_ = 0;  // a block device source: its device number
    bool block_ = false;
    // A loop device source: the file behind it.
    bool backingKnown_ = false;
    dev_t backingDev_ = 0;
    ino_t backingIno_ = 0;
    std::string backing_;
    // Folders already judged: the mount table is read once per folder, not once per photo.
    mutable std::mutex m_;
    mutable std::map<std::string, std::string> folders_;
};

}  // namespace quarrix::platform
