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
        std::vector<std::uint8_t> boot(65536, 0);
        int err = 0;
        const std::int64_t got = v->readAt(0, boot.data(), boot.size(), err);
        if (got > 0) r.fileSystem = disk::fileSystemName(boot.data(), static_cast<std::size_t>(got));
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
            {"only_free_space", onOff(host.onlyFreeSpace())},
            {"max_file_size", host.maxFileSizeEntry()},
            {"min_resolution", std::to_string(s.minResolution)},
            {"entropy", host.entropyLowText() + ":" + host.entropyHighText()}};
}

}  // namespace quarrix::report
