// The lock a scan holds on its output folder for as long as it runs, so a second scan into the same
// folder (of the window or of the command line) is refused instead of removing the first one's
// session and writing over its report. An flock(2) on a file in the folder: the system lets go of
// it when its holder dies, however it dies, so a lock of a killed scan never blocks the next one.
#pragma once

#include <memory>
#include <string>

namespace quarrix::disk {

// The lock file's name inside the folder; it is there only while a scan runs.
constexpr const char* kFolderLockName = ".quarrix.lock";

class FolderLock {
public:
    // Takes the lock on folder for the holder described by `holder` (the command line, or the
    // program's name), which a refused scan is told with the holder's process id. Null with why set
    // when another process holds it, or the lock file cannot be made.
    static std::unique_ptr<FolderLock> take(const std::string& folder, const std::string& holder,
                                            std::string& why);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    FolderLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

}  // namespace quarrix::disk
