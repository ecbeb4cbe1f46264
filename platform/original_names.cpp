#include "platform/original_names.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace quarrix::platform {

namespace {

// The scanned volume as an image the library reads: it then sees exactly what the scan sees, from the
// partition's first byte, whatever the volume is made of (device, raw or forensic image).
struct VolumeImage {
    TSK_IMG_INFO info;  // first, so the library's pointer is ours
    disk::DriveHandle* drive;
    std::uint64_t size;
    std::int64_t unreadable = 0;            // sectors newly found bad, read as zeros
    std::vector<disk::SectorRange> ranges;  // the first of them, for the message
    std::string reason;
    // The walk's budget: once it is spent (or the reads are stopped) every read fails, so the
    // library gives up on each directory it still opens, and the walk stops at its next entry.
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t budget = 0;
    std::uint64_t bytesRead = 0;
    std::string over;  // why the walk was ended early; "" while it may go on

    bool spent() {
        if (!over.empty()) return true;
        if (drive->stopped())
            over = "stopped";
        else if (bytesRead > budget)
            over = "bytes";
        else if (std::chrono::steady_clock::now() > deadline)
            over = "time";
        return !over.empty();
    }
};

// The library reads in blocks of 64 KiB: through the handle those pass over bad sectors (zeros)
// instead of asking a failing card for them again.
ssize_t readVolume(TSK_IMG_INFO* img, TSK_OFF_T off, char* buf, size_t len) {
    auto* self = reinterpret_cast<VolumeImage*>(img);
    const auto at = static_cast<std::uint64_t>(off);
    if (off < 0 || at >= self->size) return 0;
    if (self->spent()) return -1;
    len = static_cast<size_t>(std::min<std::uint64_t>(len, self->size - at));
    self->bytesRead += len;
    std::vector<disk::SectorRange> bad;
    std::string reason;
    self->drive->readAhead(at, reinterpret_cast<std::uint8_t*>(buf), len, bad, reason);
    for (const disk::SectorRange& r : bad) {
        self->unreadable += r.count();
        if (self->ranges.size() < 64) self->ranges.push_back(r);
    }
    if (!bad.empty()) self->reason = reason;
    return static_cast<ssize_t>(len);
}

void closeVolume(TSK_IMG_INFO* img) {
    delete reinterpret_cast<VolumeImage*>(img);
}

void statVolume(TSK_IMG_INFO*, FILE*) {}

struct ImageClose {
    void operator()(TSK_IMG_INFO* i) const { tsk_img_close(i); }
};
struct FsClose {
    void operator()(TSK_FS_INFO* f) const { tsk_fs_close(f); }
};
struct FileClose {
    void operator()(TSK_FS_FILE* f) const { tsk_fs_file_close(f); }
};

std::string libraryError() {
    const char* text = tsk_error_get();
    std::string out = text ? text : "";
    tsk_error_reset();
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// A directory still to be walked: its record and its path ("DCIM/100CANON/").
struct PendingDir {
    TSK_INUM_T inum;
    std::string path;
    int depth;
};

struct Walk {
    TSK_FS_INFO* fs;
    const OriginalNameLimits& limits;
    OriginalEntryMap& entries;
    VolumeImage& image;
    std::size_t seen = 0;
    bool capped = false;
    // The directory being walked, and those found in it, walked after it in turn. The walk goes
    // folder by folder itself, rather than letting the library recurse, so that a folder whose
    // clusters another folder already holds (a looping or cross-linked chain) is walked only once.
    std::string dir{};
    int depth = 0;
    std::vector<PendingDir> pending{};
    std::set<TSK_INUM_T> walkedRecords{};
    std::map<TSK_DADDR_T, TSK_DADDR_T> walkedBlocks{};  // first block -> one past the last, of walked folders
    std::size_t repeats = 0;                            // folders not walked again
    TSK_INUM_T dirInum = 0;
    // FAT long names of the folder being walked, by short name, read from its entries here: the
    // library keeps 15 long-name entries of a name (195 characters) where FAT allows 20.
    bool longNamesRead = false;
    std::map<std::string, std::string> longNames{};
};

void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The 8.3 name as the library gives it: "IMG_0001.JPG", "README".
std::string shortNameText(const std::uint8_t* e) {
    std::string base(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e + 8), 3);
    if (!base.empty() && static_cast<unsigned char>(base[0]) == 0x05) base[0] = static_cast<char>(0xE5);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    return ext.empty() ? base : base + "." + ext;
}

// Reads the live long names of the folder's entries: each a run of long-name entries, last part
// first, before the short entry whose checksum they carry.
void readLongNames(Walk& w) {
    w.longNamesRead = true;
    std::unique_ptr<TSK_FS_FILE, FileClose> dir(tsk_fs_file_open_meta(w.fs, nullptr, w.dirInum));
    if (!dir || !dir->meta) {
        tsk_error_reset();
        return;
    }
    // A FAT folder holds at most 65,536 entries.
    const auto size = static_cast<std::size_t>(std::clamp<TSK_OFF_T>(dir->meta->size, 0, 65536 * 32));
    std::vector<std::uint8_t> bytes(size);
    const ssize_t got = tsk_fs_file_read(dir.get(), 0, reinterpret_cast<char*>(bytes.data()), size,
                                         TSK_FS_FILE_READ_FLAG_NONE);
    if (got <= 0) {
        tsk_error_reset();
        return;
    }
    std::array<std::array<std::uint16_t, 13>, 20> parts{};
    int count = 0, have = 0;
    std::uint8_t sum = 0;
    for (std::size_t at = 0; at + 32 <= static_cast<std::size_t>(got); at += 32) {
        const std::uint8_t* e = &bytes[at];
        if (e[0] == 0x00) break;
        if (e[0] == 0xE5) {
            count = 0;
            continue;
        }
        if (e[11] == 0x0F) {
            const int seq = e[0] & 0x1F;
            if (e[0] & 0x40) {
                count = seq;
                have = 0;
                sum = e[13];
            }
            if (seq < 1 || seq > 20 || seq > count || e[13] != sum) {
                count = 0;
                continue;
            }
            static constexpr int kAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (int i = 0; i < 13; ++i)
                parts[seq - 1][i] = static_cast<std::uint16_t>(e[kAt[i]] | e[kAt[i] + 1] << 8);
            ++have;
            continue;
        }
        if (count > 0 && have == count && !(e[11] & 0x08)) {
            std::uint8_t check = 0;
            for (int i = 0; i < 11; ++i)
                check = static_cast<std::uint8_t>(((check & 1) << 7) + (check >> 1) + e[i]);
            if (check == sum) {
                std::string name;
                bool ended = false;
                for (int p = 0; p < count && !ended; ++p)
                    for (int i = 0; i < 13; ++i) {
                        std::uint32_t c = parts[p][i];
                        if (c == 0x0000) {
                            ended = true;
                            break;
                        }
                        if (c >= 0xD800 && c < 0xDC00 && i + 1 < 13 && parts[p][i + 1] >= 0xDC00 &&
                            parts[p][i + 1] < 0xE000)
                            c = 0x10000 + ((c - 0xD800) << 10) + (parts[p][++i] - 0xDC00);
                        appendUtf8(name, c);
                    }
                w.longNames[shortNameText(e)] = std::move(name);
            }
        }
        count = 0;
    }
}

// The whole long name of a FAT entry the library may have cut, or "" to keep the one it gave.
std::string wholeLongName(Walk& w, const TSK_FS_NAME* name) {
    if (!TSK_FS_TYPE_ISFAT(w.fs->ftype) || w.fs->ftype == TSK_FS_TYPE_EXFAT) return {};
    if (std::strlen(name->name) < 195 || !name->shrt_name || (name->flags & TSK_FS_NAME_FLAG_UNALLOC))
        return {};
    if (!w.longNamesRead) readLongNames(w);
    const auto it = w.longNames.find(name->shrt_name);
    if (it == w.longNames.end() || it->second.size() <= std::strlen(name->name)) return {};
    return it->second.compare(0, std::strlen(name->name), name->name) == 0 ? it->second : std::string();
}

bool blockWalked(const Walk& w, TSK_DADDR_T block) {
    auto it = w.walkedBlocks.upper_bound(block);
    if (it == w.walkedBlocks.begin()) return false;
    --it;
    return block < it->second;
}

// Takes a folder's blocks as walked; false when it begins inside a folder walked before (its
// chain runs into one), or is a record walked before.
bool takeFolder(Walk& w, TSK_INUM_T inum) {
    if (!w.walkedRecords.insert(inum).second) return false;
    std::unique_ptr<TSK_FS_FILE, FileClose> file(tsk_fs_file_open_meta(w.fs, nullptr, inum));
    if (!file) {
        tsk_error_reset();
        return true;  // the library says why when it walks it
    }
    const TSK_FS_ATTR* attr = tsk_fs_file_attr_get(file.get());
    if (!attr) {
        tsk_error_reset();
        return true;
    }
    if (!(attr->flags & TSK_FS_ATTR_NONRES)) return true;
    const TSK_FS_ATTR_RUN* run = attr->nrd.run;
    if (run && !(run->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE)) &&
        blockWalked(w, run->addr))
        return false;
    std::size_t runs = 0;
    for (; run && runs < 1'000'000; run = run->next, ++runs) {
        if (run->len == 0 || (run->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE)))
            continue;
        TSK_DADDR_T& end = w.walkedBlocks[run->addr];
        end = std::max(end, run->addr + run->len);
    }
    return true;
}

// The byte where the file's data begins, or false for a file with no data of its own on the volume
// (empty, resident in its MFT record, sparse at its start).
bool firstDataByte(TSK_FS_FILE* file, const TSK_FS_INFO* fs, std::uint64_t& out) {
    const TSK_FS_ATTR* attr = tsk_fs_file_attr_get(file);
    if (!attr) {
        tsk_error_reset();
        return false;
    }
    if (!(attr->flags & TSK_FS_ATTR_NONRES)) return false;
    const TSK_FS_ATTR_RUN* run = attr->nrd.run;
    if (!run || run->offset != 0 || run->len == 0) return false;
    if (run->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE)) return false;
    out = static_cast<std::uint64_t>(run->addr) * fs->block_size;
    return true;
}

std::int64_t seconds(time_t t) {
    return t > 0 ? static_cast<std::int64_t>(t) : 0;
}

TSK_WALK_RET_ENUM onEntry(TSK_FS_FILE* file, const char* /*parent*/, void* ptr) {
    auto& w = *static_cast<Walk*>(ptr);
    if (w.image.spent()) return TSK_WALK_STOP;
    if (++w.seen > w.limits.maxEntries) {
        w.capped = true;
        return TSK_WALK_STOP;
    }
    const TSK_FS_NAME* name = file->name;
    if (!name || !name->name) return TSK_WALK_CONT;
    if (name->type == TSK_FS_NAME_TYPE_DIR) {
        const std::string whole = wholeLongName(w, name);
        const std::string base = whole.empty() ? std::string(name->name) : whole;
        if (base != "." && base != ".." && !base.empty() && w.depth < w.limits.maxDepth &&
            w.dir.size() + base.size() < w.limits.maxPathBytes)
            w.pending.push_back({name->meta_addr, w.dir + base + "/", w.depth + 1});
        return TSK_WALK_CONT;
    }
    if (name->type != TSK_FS_NAME_TYPE_REG) return TSK_WALK_CONT;
    // A name whose record is no longer in use comes without it: the record still tells where the
    // data lay.
    std::unique_ptr<TSK_FS_FILE, FileClose> record;
    if (!file->meta) {
        record.reset(tsk_fs_file_open_meta(w.fs, nullptr, name->meta_addr));
        if (!record) {
            tsk_error_reset();
            return TSK_WALK_CONT;
        }
    }
    TSK_FS_FILE* data = record ? record.get() : file;
    const TSK_FS_META* meta = data->meta;
    if (!meta || meta->type != TSK_FS_META_TYPE_REG) return TSK_WALK_CONT;
    const std::string whole = wholeLongName(w, name);
    const std::string base = whole.empty() ? std::string(name->name) : whole;
    const std::string& dir = w.dir;
    if (base.empty() || base == "." || base == "..") return TSK_WALK_CONT;
    // The NTFS metadata files ($MFT, $Bitmap, ...) are no one's photos.
    if (TSK_FS_TYPE_ISNTFS(w.fs->ftype) && dir.empty() && base[0] == '$') return TSK_WALK_CONT;
    // A deleted NTFS name whose record has since been given to another file names that other file's data.
    if (TSK_FS_TYPE_ISNTFS(w.fs->ftype) && name->meta_seq != meta->seq) return TSK_WALK_CONT;
    int depth = 0;
    for (char c : dir) depth += c == '/';
    if (depth > w.limits.maxDepth || dir.size() + base.size() > w.limits.maxPathBytes) return TSK_WALK_CONT;
    if (meta->size <= 0) return TSK_WALK_CONT;

    std::uint64_t at = 0;
    if (!firstDataByte(data, w.fs, at)) return TSK_WALK_CONT;

    OriginalEntry e;
    e.path = dir + base;
    e.deleted =
        (name->flags & TSK_FS_NAME_FLAG_UNALLOC) != 0 || (meta->flags & TSK_FS_META_FLAG_UNALLOC) != 0;
    // FAT marks a deleted entry by overwriting its name's first byte; the character is lost.
    if (e.deleted && TSK_FS_TYPE_ISFAT(w.fs->ftype) && w.fs->ftype != TSK_FS_TYPE_EXFAT) {
        const std::size_t first = dir.size();
        const unsigned char c = static_cast<unsigned char>(e.path[first]);
        if (c == 0xE5 || c == '?' || c < 0x20) e.path[first] = '_';
    }
    e.size = static_cast<std::uint64_t>(meta->size);
    e.mtime = seconds(meta->mtime);
    e.crtime = seconds(meta->crtime);
    e.atime = seconds(meta->atime);
    // A deleted entry whose first cluster a live file took since is that live file's.
    auto [it, fresh] = w.entries.try_emplace(at, e);
    if (!fresh && it->second.deleted && !e.deleted) it->second = std::move(e);
    return TSK_WALK_CONT;
}

// The library's own probe for the file system the drive change named.
TSK_FS_TYPE_ENUM probeFor(const std::string& name) {
    if (name == "NTFS") return TSK_FS_TYPE_NTFS_DETECT;
    if (name == "EXFAT") return TSK_FS_TYPE_EXFAT;
    if (name.rfind("FAT", 0) == 0) return TSK_FS_TYPE_FAT_DETECT;
    return TSK_FS_TYPE_DETECT;
}

}  // namespace

OriginalNames readOriginalNames(disk::DriveHandle& drive, const std::string& fileSystem,
                                const OriginalNameLimits& limits) {
    OriginalNames out;
    if (!drive.valid()) {
        out.reason = "no volume is open";
        return out;
    }
    tsk_error_reset();
    auto* ext = new VolumeImage{};
    ext->drive = &drive;
    ext->size = drive.volume()->size();
    ext->deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(limits.maxSeconds));
    ext->budget = limits.maxBytesRead > 0 ? limits.maxBytesRead : ext->size + (std::uint64_t{64} << 20);
    TSK_IMG_INFO* raw = tsk_img_open_external(ext, static_cast<TSK_OFF_T>(ext->size), 512, readVolume,
                                              closeVolume, statVolume);
    if (!raw) {
        delete ext;
        out.reason = "the volume cannot be read for its file names: " + libraryError();
        return out;
    }
    std::unique_ptr<TSK_IMG_INFO, ImageClose> image(raw);
    std::unique_ptr<TSK_FS_INFO, FsClose> fs(tsk_fs_open_img(image.get(), 0, probeFor(fileSystem)));
    if (!fs) {
        tsk_error_reset();
        out.cut = ext->spent();
        out.reason = out.cut               ? "the reading of the directories was stopped before it began"
                     : ext->unreadable > 0 ? "the file system's first sectors cannot be read"
                                           : "no file system whose names could be read was found";
        if (!ext->ranges.empty())
            out.unreadableMessage = disk::DriveHandle::unreadableText(ext->ranges, ext->reason);
        return out;
    }
    const TSK_FS_TYPE_ENUM type = fs->ftype;
    out.fileSystem = type == TSK_FS_TYPE_EXFAT ? "exFAT" : tsk_fs_type_toname(type);
    for (char& c : out.fileSystem)
        if (type != TSK_FS_TYPE_EXFAT) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!TSK_FS_TYPE_ISFAT(type) && !TSK_FS_TYPE_ISNTFS(type)) {
        out.reason = "file names are read from FAT, exFAT and NTFS only, not " + out.fileSystem;
        return out;
    }
    Walk w{fs.get(), limits, out.entries, *ext};
    const auto flags = static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(
        TSK_FS_DIR_WALK_FLAG_ALLOC | TSK_FS_DIR_WALK_FLAG_UNALLOC | TSK_FS_DIR_WALK_FLAG_NOORPHAN);
    // Folder by folder, each before the folders in it (breadth first): the names near the root,
    // where cameras keep their folders, come first when a budget ends the walk.
    w.pending.push_back({fs->root_inum, "", 0});
    for (std::size_t next = 0; next < w.pending.size() && !w.capped && !ext->spent(); ++next) {
        const PendingDir d = w.pending[next];
        if (!takeFolder(w, d.inum)) {
            ++w.repeats;
            continue;
        }
        w.dir = d.path;
        w.depth = d.depth;
        w.dirInum = d.inum;
        w.longNamesRead = false;
        w.longNames.clear();
        if (tsk_fs_dir_walk(fs.get(), d.inum, flags, onEntry, &w) != 0 && out.reason.empty()) {
            const std::string why = libraryError();
            // What was read before the error still names its files.
            out.reason = "the directories could not all be read" + (why.empty() ? std::string() : ": " + why);
        }
        tsk_error_reset();
        // The queue holds paths, not names: a tree wider than the entry cap is cut with it.
        if (w.pending.size() > limits.maxEntries) w.capped = true;
    }
    if (!ext->ranges.empty())
        out.unreadableMessage = disk::DriveHandle::unreadableText(ext->ranges, ext->reason);
    if (ext->unreadable > 0 && out.reason.empty())
        out.reason = std::to_string(ext->unreadable) +
                     " sector(s) of the directories could not be read: the names "
                     "they held are missing";
    if (w.capped)
        out.reason = "the directories hold more than " + std::to_string(limits.maxEntries) +
                     " entries: names were read for the first ones only";
    out.cut = w.capped || !ext->over.empty();
    if (ext->over == "stopped")
        out.reason = "the reading of the directories was stopped: names were read for the first files only";
    else if (ext->over == "time")
        out.reason = "the directories took longer than " +
                     std::to_string(static_cast<int>(limits.maxSeconds)) +
                     " s to read (a damaged or looping directory): names were read for the first files only";
    else if (ext->over == "bytes")
        out.reason = "the directories ran to more than " + std::to_string(ext->budget >> 20) +
                     " MiB (a damaged or looping directory): names were read for the first files only";
    tsk_error_reset();
    return out;
}

}  // namespace quarrix::platform
