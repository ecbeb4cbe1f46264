#include "platform/mounts.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace quarrix::platform {

namespace {

std::string readLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool parseDeviceNumber(const std::string& text, dev_t& out) {
    unsigned ma = 0, mi = 0;
    char colon = 0;
    std::istringstream in(text);
    if (!(in >> ma >> colon >> mi) || colon != ':') return false;
    out = makedev(ma, mi);
    return true;
}

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : baseName(path.substr(0, slash));
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as octal escapes.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string oct = s.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(oct, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

class BlockDevices {
public:
    explicit BlockDevices(const std::string& sysRoot) : classDir_(sysRoot + "/class/block") {
        for (const std::string& name : entriesOf(classDir_)) {
            dev_t dev{};
            if (parseDeviceNumber(readLine(classDir_ + "/" + name + "/dev"), dev)) {
                byDevice_[dev] = name;
                byName_[name] = dev;
            }
        }
    }
    bool nameOf(dev_t dev, std::string& name) const {
        const auto it = byDevice_.find(dev);
        if (it == byDevice_.end()) return false;
        name = it->second;
        return true;
    }
    bool deviceOf(const std::string& name, dev_t& dev) const {
        const auto it = byName_.find(name);
        if (it == byName_.end()) return false;
        dev = it->second;
        return true;
    }
    // Devices whose writes land on name: its partitions and whatever is stacked on it.
    std::vector<std::string> above(const std::string& name) const {
        std::vector<std::string> out = entriesOf(dir(name) + "/holders");
        for (const std::string& sub : entriesOf(dir(name)))
            if (::access((dir(name) + "/" + sub + "/partition").c_str(), F_OK) == 0) out.push_back(sub);
        return out;
    }
    // Devices that hold name: the disk of a partition and the devices under a mapped one.
    std::vector<std::string> below(const std::string& name) const {
        std::vector<std::string> out = entriesOf(dir(name) + "/slaves");
        if (::access((dir(name) + "/partition").c_str(), F_OK) == 0) {
            char real[PATH_MAX];
            if (::realpath(dir(name).c_str(), real)) out.push_back(parentName(real));
        }
        return out;
    }

private:
    std::string dir(const std::string& name) const { return classDir_ + "/" + name; }
    std::string classDir_;
    std::map<dev_t, std::string> byDevice_;
    std::map<std::string, dev_t> byName_;
};

std::set<std::string> closure(const BlockDevices& devices, const std::string& start,
                              std::vector<std::string> (BlockDevices::*step)(const std::string&) const) {
    std::set<std::string> seen{start};
    std::deque<std::string> todo{start};
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        for (const std::string& next : (devices.*step)(name))
            if (seen.insert(next).second) todo.push_back(next);
    }
    return seen;
}

// The device names a mountinfo source field stands for ("/dev/mapper/x" is a link to "dm-0").
std::string deviceNameOfMountSource(const std::string& source) {
    char real[PATH_MAX];
    if (source.rfind("/dev/", 0) == 0 && ::realpath(source.c_str(), real)) return baseName(real);
    return baseName(source);
}

struct Mount {
    dev_t device{};
    std::string mountPoint;
    std::string source;
};

std::vector<Mount> readMounts(const std::string& procRoot) {
    std::vector<Mount> mounts;
    std::ifstream in(procRoot + "/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devText, root, point, field;
        if (!(fields >> id >> parent >> devText >> root >> point)) continue;
        while (fields >> field && field != "-") {
        }
        std::string fsType, source;
        if (!(fields >> fsType >> source)) continue;
        Mount m;
        if (!parseDeviceNumber(devText, m.device)) continue;
        m.mountPoint = unescape(point);
        m.source = unescape(source);
        mounts.push_back(std::move(m));
    }
    return mounts;
}

// The folder itself, or the nearest parent that exists.
bool deviceOfFolder(const std::string& folder, dev_t& dev) {
    std::string path = folder.empty() ? "." : folder;
    while (true) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            dev = st.st_dev;
            return true;
        }
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const auto slash = path.find_last_of('/');
        if (slash == std::string::npos) {
            path = ".";
        } else if (slash == 0) {
            path = "/";
        } else {
            path.resize(slash);
        }
        if (path == "." || path == "/") {
            if (::stat(path.c_str(), &st) != 0) return false;
            dev = st.st_dev;
            return true;
        }
    }
}

}  // namespace

bool outputOnDevice(const std::string& outputDir, dev_t sourceDevice, const std::string& sourceName,
                    std::string& why, const SystemRoots& roots) {
    dev_t folderDevice{};
    if (!deviceOfFolder(outputDir, folderDevice)) return false;

    // Candidates for the device under the folder: its st_dev (the device itself for ext4, FAT and
    // the like) and the sources of the mounts with that number (btrfs and others report an
    // anonymous number there).
    const BlockDevices devices(roots.sys);
    std::vector<std::pair<dev_t, std::string>> underFolder;
    std::string folderName;
    underFolder.emplace_back(folderDevice,
                             devices.nameOf(folderDevice, folderName) ? "/dev/" + folderName : sourceName);
    for (const Mount& m : readMounts(roots.proc)) {
        if (m.device != folderDevice) continue;
        dev_t dev{};
        const std::string name = deviceNameOfMountSource(m.source);
        if (devices.deviceOf(name, dev)) underFolder.emplace_back(dev, m.source);
    }

    std::set<dev_t> related{sourceDevice};
    std::string name;
    if (devices.nameOf(sourceDevice, name)) {
        for (const auto& set :
             {closure(devices, name, &BlockDevices::above), closure(devices, name, &BlockDevices::below)})
            for (const std::string& n : set) {
                dev_t dev{};
                if (devices.deviceOf(n, dev)) related.insert(dev);
            }
    }

    for (const auto& [dev, what] : underFolder) {
        if (!related.count(dev)) continue;
        why = outputDir + " lies on " + what +
              (what == sourceName ? std::string() : ", which shares its storage with " + sourceName);
        return true;
    }
    return false;
}

bool outputOnSourceDevice(const std::string& outputDir, const std::string& sourcePath, std::string& why) {
    return outputOnSourceDevice(outputDir, sourcePath, why, SystemRoots{});
}

bool outputOnSourceDevice(const std::string& outputDir, const std::string& sourcePath, std::string& why,
                          const SystemRoots& roots) {
    struct stat st {};
    if (::stat(sourcePath.c_str(), &st) != 0) return false;
    if (S_ISBLK(st.st_mode)) return outputOnDevice(outputDir, st.st_rdev, sourcePath, why, roots);
    if (!S_ISREG(st.st_mode)) return false;
    // An image file set up as a loop device: the loop device's storage is the file.
    const std::string classDir = roots.sys + "/class/block";
    for (const std::string& name : entriesOf(classDir)) {
        std::string backing = readLine(classDir + "/" + name + "/loop/backing_file");
        if (backing.empty()) continue;
        const std::string deleted = " (deleted)";
        if (backing.size() > deleted.size() &&
            backing.compare(backing.size() - deleted.size(), deleted.size(), deleted) == 0)
            continue;  // not this file: it still exists
        struct stat file {};
        if (::stat(backing.c_str(), &file) != 0 || file.st_dev != st.st_dev || file.st_ino != st.st_ino)
            continue;
        dev_t loop{};
        if (!parseDeviceNumber(readLine(classDir + "/" + name + "/dev"), loop)) continue;
        if (outputOnDevice(outputDir, loop, "/dev/" + name, why, roots)) {
            why += ", a loop device set up from " + sourcePath;
            return true;
        }
    }
    return false;
}

}  // namespace quarrix::platform
