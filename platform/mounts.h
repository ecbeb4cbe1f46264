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

// True when sourcePath is a block device and outputDir lies on a file system mounted from that
// device, one of its partitions, a device stacked on them (LVM, LUKS), or, for a partition, its
// parent disk; why then names the device. An image file is never refused: writing beside it cannot
// touch its contents. A folder that does not exist yet is judged by its nearest existing parent.
bool outputOnSourceDevice(const std::string& outputDir, const std::string& sourcePath, std::string& why);

// The same test for a source given by its device number, over the given /proc and /sys.
bool outputOnDevice(const std::string& outputDir, dev_t sourceDevice, const std::string& sourceName,
                    std::string& why, const SystemRoots& roots);

}  // namespace quarrix::platform
