// Guards against writing recovered files onto the device they are being recovered from, where every
// file written may overwrite a photo not yet found.
#pragma once

#include <sys/types.h>

#include <string>

namespace quarrix::platform {

struct SystemRoots {
    std::string proc = "/proc";
    std::string sys = "/sys";
};

// True when outputDir lies on a file system mounted from the source's storage: for a block device,
// the device, one of its partitions, a device stacked on them (LVM, LUKS), or, for a partition, its
// parent disk; for an image file, a loop device backed by that very file (and what sits on it), since
// a file written there is written into the image. why then names the device. Writing beside an image
// cannot touch its contents. A folder that does not exist yet is judged by its nearest existing
// parent, so the test can be made before anything is created.
bool outputOnSourceDevice(const std::string& outputDir, const std::string& sourcePath, std::string& why);
bool outputOnSourceDevice(const std::string& outputDir, const std::string& sourcePath, std::string& why,
                          const SystemRoots& roots);

// The same test for a source given by its device number, over the given /proc and /sys.
bool outputOnDevice(const std::string& outputDir, dev_t sourceDevice, const std::string& sourceName,
                    std::string& why, const SystemRoots& roots);

}  // namespace quarrix::platform
