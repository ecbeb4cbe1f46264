#include "report/describe.h"

#include <filesystem>

#include "disk/filesystem_name.h"

namespace quarrix::report {

Source describeSource(const ScanState& s, const std::string& path, int partition, std::uint64_t imageSize,
                      bool freeSpaceOnly) {
    Source r;
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(path, ec);
    r.imagePath = ec ? path : abs.lexically_normal().string();
    r.partition = partition;
    disk::Volume* v = s.driveHandle.volume();
    r.volumeSize = v ? v->size() : 0;
    r.imageSize = imageSize > 0 ? imageSize : r.volumeSize;
    if (v) {
        r.volumeOffset = v->offsetInSource();
        // As the drive change read it: a second read of the boot area would ask again for any bad
        // sector in it.
        r.fileSystem = s.fileSystem;
    }
    r.startSector = s.startSector;
    r.sectorsPerBlock = s.sectorsPerBlock;
    r.scanArea = s.scanArea;
    r.blocks = roundHalfEven(fromFixed(s.blockCount));
    r.freeSpaceOnly = freeSpaceOnly;
    return r;
}

std::vector<std::pair<std::string, std::string>> describeSettings(const ScanState& s, const Host& host) {
    const auto onOff = [](bool b) { return std::string(b ? "on" : "off"); };
    return {{"auto_save", onOff(host.autoSave())},
            {"deep_scan", onOff(host.deepScan())},
            {"repair", onOff(host.repair())},
            {"skip_corrupt", onOff(host.skipCorrupt())},
            {"gap_carving", onOff(s.gapCarving)},
            {"ignore_eoi", onOff(host.ignoreEoi())},
            {"as_found", onOff(host.asFound())},
            {"original_names", onOff(host.originalNames())},
            {"only_free_space", onOff(host.onlyFreeSpace())},
            {"max_file_size", host.maxFileSizeEntry()},
            {"min_resolution", std::to_string(s.minResolution)},
            {"entropy", host.entropyLowText() + ":" + host.entropyHighText()}};
}

}  // namespace quarrix::report
