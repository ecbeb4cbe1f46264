// The one way the program opens what the user recovers from: a block device or partition node, a
// raw image, or a forensic image (split raw, E01, VMDK, VHD, AFF), whole or one of its partitions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/volume.h"
#include "platform/partition_table.h"

namespace quarrix::platform {

struct SourceInfo {
    std::string path;
    bool isBlockDevice = false;
    std::uint64_t size = 0;  // bytes of the whole source
    std::string format;      // "device", "raw", "split raw", "E01", "VMDK", "VHD", "AFF"
    std::vector<SourcePartition> partitions;
    std::string fsName;           // of the whole source's own first sector; "" when unrecognised
    std::string partitionScheme;  // "MBR", "GPT" or ""
};

// Opens the source read-only: the whole of it for partition 0, else partition N as
// inspectSource numbers it. Null with error set (path and reason) when it cannot be opened, has no
// such partition, or the partition does not lie inside it.
std::unique_ptr<disk::Volume> openSource(const std::string& path, int partition, std::string& error);

// The size in bytes of the whole source, found without reading any of it (a card may have its first
// sectors unreadable, and each read of a bad sector costs seconds); 0 when it cannot be opened.
std::uint64_t sourceSize(const std::string& path);

// Opens the source and describes it: size, format, file system and partitions.
bool inspectSource(const std::string& path, SourceInfo& out, std::string& error);

// The block devices and partitions that this user can read, described as inspectSource does; whole
// disks before their partitions. Devices of no size (empty loop devices and card readers) are left
// out. The roots are there for tests.
std::vector<SourceInfo> listBlockDevices();
std::vector<SourceInfo> listBlockDevices(const std::string& sysRoot, const std::string& devRoot);

}  // namespace quarrix::platform
