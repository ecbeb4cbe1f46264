#include "platform/source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "disk/filesystem_name.h"
#include "platform/posix_volume.h"
#include "platform/tsk_volume.h"

namespace quarrix::platform {

namespace {

enum class Backend { kPosix, kImageLayer };

struct Route {
    Backend backend = Backend::kPosix;
    ImageFormat format = ImageFormat::SplitRaw;  // for the image layer
    bool blockDevice = false;
};

bool startsWith(const std::uint8_t* data, std::size_t n, const char* magic, std::size_t m) {
    return n >= m && std::memcmp(data, magic, m) == 0;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Container formats announce themselves in their first bytes, a fixed VHD in its last 512; a split
// raw set is known by its segment names. Everything else is read as plain bytes. The format found
// here is the one the image layer is told to open, so that no detection of its own runs.
bool looksLikeImageContainer(const std::string& path, std::uint64_t size, ImageFormat& format) {
    if (endsWith(path, ".001")) {
        struct stat st {};
        const std::string second = path.substr(0, path.size() - 3) + "002";
        format = ImageFormat::SplitRaw;
        if (::stat(second.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::uint8_t head[512] = {};
    std::uint8_t tail[512] = {};
    const ssize_t h = ::pread(fd, head, sizeof head, 0);
    const ssize_t t = size >= 512 ? ::pread(fd, tail, sizeof tail, static_cast<off_t>(size - 512)) : 0;
    ::close(fd);
    const std::size_t hn = h > 0 ? static_cast<std::size_t>(h) : 0;
    static const char kEwf[] = "EVF\x09\x0d\x0a\xff\x00";
    static const char kEwf2[] = "EVF2\x0d\x0a\x81\x00";
    static const char kAff[] = "AFF10\x0d\x0a\x00";
    format = ImageFormat::Ewf;
    if (startsWith(head, hn, kEwf, 8) || startsWith(head, hn, kEwf2, 8)) return true;
    format = ImageFormat::Aff;
    if (startsWith(head, hn, kAff, 8)) return true;
    format = ImageFormat::Vmdk;
    if (startsWith(head, hn, "KDMV", 4) || startsWith(head, hn, "COWD", 4) ||
        startsWith(head, hn, "# Disk DescriptorFile", 21))
        return true;
    format = ImageFormat::Vhd;
    if (startsWith(head, hn, "conectix", 8)) return true;      // dynamic VHD: footer copy first
    return t == 512 && std::memcmp(tail, "conectix", 8) == 0;  // fixed VHD: footer last
}

bool routeFor(const std::string& path, Route& route, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = path + ": " + std::strerror(EISDIR);
        return false;
    }
    if (S_ISBLK(st.st_mode)) {
        route.backend = Backend::kPosix;
        route.blockDevice = true;
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a disk, partition or image file";
        return false;
    }
    route.blockDevice = false;
    route.backend = looksLikeImageContainer(path, static_cast<std::uint64_t>(st.st_size), route.format)
                        ? Backend::kImageLayer
                        : Backend::kPosix;
    return true;
}

std::unique_ptr<disk::Volume> openWith(const Route& route, const std::string& path, std::string& error,
                                       ByteWindow window = {}, const std::string& label = {}) {
    if (route.backend == Backend::kImageLayer) {
        if (auto image = TskImageVolume::open(path, route.format, error, window, label)) return image;
        // A container whose header the library refuses (damaged, or plain bytes that happen to begin
        // like one) is still carved, as the bytes it is.
        std::string rawError;
        if (auto raw = PosixVolume::open(path, rawError, window, label)) return raw;
        return nullptr;
    }
    return PosixVolume::open(path, error, window, label);
}

std::string formatOf(const disk::Volume& v, const Route& route) {
    if (route.blockDevice) return "device";
    if (const auto* image = dynamic_cast<const TskImageVolume*>(&v)) return image->formatName();
    return "raw";
}

std::string readLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

std::unique_ptr<disk::Volume> openSource(const std::string& path, int partition, std::string& error) {
    if (partition < 0) {
        error = path + ": there is no partition " + std::to_string(partition);
        return nullptr;
    }
    Route route;
    if (!routeFor(path, route, error)) return nullptr;
    std::unique_ptr<disk::Volume> whole = openWith(route, path, error);
    if (!whole || partition == 0) return whole;

    PartitionTable table;
    if (!readPartitionTable(*whole, table, error)) return nullptr;
    if (table.partitions.empty()) {
        error = path + ": there is no partition table, so no partition " + std::to_string(partition) +
                "; scan it whole";
        return nullptr;
    }
    const auto it = std::find_if(table.partitions.begin(), table.partitions.end(),
                                 [&](const SourcePartition& p) { return p.number == partition; });
    if (it == table.partitions.end()) {
        std::string numbers;
        for (const SourcePartition& p : table.partitions)
            numbers += (numbers.empty() ? "" : ", ") + std::to_string(p.number);
        error = path + ": there is no partition " + std::to_string(partition) + " (it has " + numbers + ")";
        return nullptr;
    }
    if (!it->problem.empty()) {
        error = path + ": " + it->problem;
        return nullptr;
    }
    whole.reset();
    return openWith(route, path, error, ByteWindow{it->offset, it->size},
                    "partition " + std::to_string(partition));
}

std::uint64_t sourceSize(const std::string& path) {
    Route route;
    std::string error;
    if (!routeFor(path, route, error)) return 0;
    std::unique_ptr<disk::Volume> v = openWith(route, path, error);
    return v ? v->size() : 0;
}

bool inspectSource(const std::string& path, SourceInfo& out, std::string& error) {
    out = {};
    Route route;
    if (!routeFor(path, route, error)) return false;
    std::unique_ptr<disk::Volume> v = openWith(route, path, error);
    if (!v) return false;
    out.path = path;
    out.isBlockDevice = route.blockDevice;
    out.size = v->size();
    out.format = formatOf(*v, route);

    // The file system names itself in sector 0; what follows may be unreadable on a failing card.
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(512, out.size)));
    std::size_t got = 0;
    while (got < head.size()) {
        int err = 0;
        const std::int64_t n = v->readAt(got, head.data() + got, head.size() - got, err);
        if (n < 0) {
            error = path + ": " + v->errorText(err);
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.fsName = disk::fileSystemName(head.data(), got);

    PartitionTable table;
    if (!readPartitionTable(*v, table, error)) return false;
    out.partitionScheme = table.scheme;
    out.partitions = std::move(table.partitions);
    return true;
}

std::vector<SourceInfo> listBlockDevices() {
    return listBlockDevices("/sys", "/dev");
}

std::vector<SourceInfo> listBlockDevices(const std::string& sysRoot, const std::string& devRoot) {
    std::vector<std::string> names;
    const std::string classDir = sysRoot + "/class/block";
    if (DIR* d = ::opendir(classDir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<SourceInfo> out;
    for (const std::string& name : names) {
        const std::string sectors = readLine(classDir + "/" + name + "/size");
        if (sectors.empty() || sectors.size() > 18 ||
            sectors.find_first_not_of("0123456789") != std::string::npos || std::stoull(sectors) == 0)
            continue;
        // sysfs writes the '/' of nested device names (cciss/c0d0) as '!'.
        std::string node = name;
        std::replace(node.begin(), node.end(), '!', '/');
        SourceInfo info;
        std::string error;
        if (inspectSource(devRoot + "/" + node, info, error)) out.push_back(std::move(info));
    }
    return out;
}

}  // namespace quarrix::platform
