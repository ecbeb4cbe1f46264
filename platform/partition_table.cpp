#include "platform/partition_table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <set>

#include "disk/filesystem_name.h"
#include "disk/little_endian.h"

namespace quarrix::platform {

namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::size_t kBootArea = 65536;

using disk::readLE16;
using disk::readLE32;
using disk::readLE64;

// Reads exactly n bytes at offset; false on an error or when the volume ends first.
bool readExact(disk::Volume& v, std::uint64_t offset, std::uint8_t* buf, std::size_t n) {
    if (offset > v.size() || n > v.size() - offset) return false;
    std::size_t done = 0;
    while (done < n) {
        int err = 0;
        const std::int64_t got = v.readAt(offset + done, buf + done, n - done, err);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v & 0xffu);
    return b;
}

std::string mbrTypeText(std::uint8_t t) {
    struct Name {
        std::uint8_t type;
        const char* text;
    };
    static constexpr Name names[] = {
        {0x01, "FAT12"},
        {0x04, "FAT16 <32M"},
        {0x06, "FAT16"},
        {0x07, "HPFS/NTFS/exFAT"},
        {0x0b, "W95 FAT32"},
        {0x0c, "W95 FAT32 (LBA)"},
        {0x0e, "W95 FAT16 (LBA)"},
        {0x11, "Hidden FAT12"},
        {0x14, "Hidden FAT16 <32M"},
        {0x16, "Hidden FAT16"},
        {0x17, "Hidden HPFS/NTFS"},
        {0x1b, "Hidden W95 FAT32"},
        {0x1c, "Hidden W95 FAT32 (LBA)"},
        {0x1e, "Hidden W95 FAT16 (LBA)"},
        {0x27, "Hidden NTFS WinRE"},
        {0x82, "Linux swap"},
        {0x83, "Linux"},
        {0x8e, "Linux LVM"},
        {0xa5, "FreeBSD"},
        {0xa6, "OpenBSD"},
        {0xaf, "HFS / HFS+"},
        {0xee, "GPT"},
        {0xef, "EFI (FAT-12/16/32)"},
        {0xfd, "Linux raid autodetect"},
    };
    for (const Name& n : names)
        if (n.type == t) return hex2(t) + " " + n.text;
    return hex2(t);
}

std::string guidText(const std::uint8_t* g) {
    char b[40];
    std::snprintf(b, sizeof b, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", readLE32(g),
                  readLE16(g + 4), readLE16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return b;
}

std::string gptTypeText(const std::uint8_t* g) {
    struct Name {
        const char* guid;
        const char* text;
    };
    static constexpr Name names[] = {
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System"},
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
        {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
        {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery environment"},
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
        {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
        {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
        {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
        {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
        {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS/HFS+"},
        {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
    };
    const std::string text = guidText(g);
    for (const Name& n : names)
        if (text == n.guid) return n.text;
    return text;
}

// Checks the byte range against the disk and, when it lies inside, reads the partition's boot area
// for its file-system name.
void finishEntry(disk::Volume& v, SourcePartition& p, std::vector<std::uint8_t>& bootArea, bool toTheEnd) {
    const std::uint64_t disk = v.size();
    // A size of all ones says "to the end of the disk" (MBR tools write it for a partition larger
    // than its 32 bits can say): taken as the disk's end rather than refused.
    if (toTheEnd && p.offset < disk && p.size > disk - p.offset) {
        p.note =
            "partition " + std::to_string(p.number) + " is given as reaching past the end of the disk (" +
            std::to_string(p.size / kSector) + " sectors from sector " + std::to_string(p.offset / kSector) +
            "): it is taken to the disk's end, " + std::to_string((disk - p.offset) / kSector) + " sectors";
        p.size = (disk - p.offset) / kSector * kSector;
    }
    if (p.offset >= disk || p.size > disk - p.offset) {
        p.problem = "partition " + std::to_string(p.number) +
                    " lies past the end of the disk: it starts at byte " + std::to_string(p.offset) +
                    " and is " + std::to_string(p.size) + " bytes long, but the disk has " +
                    std::to_string(disk) + " bytes";
        return;
    }
    if (p.size == 0) {
        p.problem = "partition " + std::to_string(p.number) + " is empty";
        return;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBootArea, p.size));
    if (readExact(v, p.offset, bootArea.data(), n)) p.fsName = disk::fileSystemName(bootArea.data(), n);
}

struct MbrEntry {
    std::uint8_t status = 0;
    std::uint8_t type = 0;
    std::uint32_t start = 0;  // sectors
    std::uint32_t count = 0;  // sectors
    bool empty() const { return type == 0 || count == 0; }
};

MbrEntry mbrEntry(const std::uint8_t* sector, int slot) {
    const std::uint8_t* e = sector + 446 + 16 * slot;
    return {e[0], e[4], readLE32(e + 8), readLE32(e + 12)};
}

bool isExtended(std::uint8_t type) {
    return type == 0x05 || type == 0x0f || type == 0x85;
}

bool hasBootSignature(const std::uint8_t* sector) {
    return sector[510] == 0x55 && sector[511] == 0xaa;
}

// The logical partitions of one extended partition: a chain of extended boot records, each holding
// one logical (start relative to this record) and a link to the next (start relative to the
// extended partition's own start).
void readLogicals(disk::Volume& v, const MbrEntry& extended, std::vector<SourcePartition>& out) {
    const std::uint64_t base = extended.start;
    const std::uint64_t end = base + extended.count;
    std::set<std::uint64_t> seen;
    std::array<std::uint8_t, kSector> sector{};
    std::uint64_t record = base;
    // A chain that loops or runs on without end is cut: no real disk holds this many logicals.
    while (seen.size() < 256 && seen.insert(record).second) {
        if (!readExact(v, record * kSector, sector.data(), kSector) || !hasBootSignature(sector.data()))
            return;
        const MbrEntry logical = mbrEntry(sector.data(), 0);
        const MbrEntry link = mbrEntry(sector.data(), 1);
        if (!logical.empty()) {
            SourcePartition p;
            p.number = 5 + static_cast<int>(out.size());
            p.offset = (record + logical.start) * kSector;
            p.size = static_cast<std::uint64_t>(logical.count) * kSector;
            p.type = mbrTypeText(logical.type);
            out.push_back(p);
        }
        if (link.empty() || !isExtended(link.type)) return;
        const std::uint64_t next = base + link.start;
        if (next <= base || next >= end) return;
        record = next;
    }
}

bool readMbr(disk::Volume& v, const std::uint8_t* sector0, PartitionTable& out) {
    std::array<MbrEntry, 4> entries;
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        entries[i] = mbrEntry(sector0, i);
        // The status byte is 0x00 or 0x80 in every real table; anything else is boot code or data.
        if (entries[i].status != 0x00 && entries[i].status != 0x80) return false;
        any = any || !entries[i].empty();
    }
    if (!any) return false;
    std::vector<SourcePartition> logicals;
    for (int slot = 0; slot < 4; ++slot) {
        const MbrEntry& e = entries[slot];
        if (e.empty()) continue;
        if (isExtended(e.type)) {
            readLogicals(v, e, logicals);
            continue;
        }
        SourcePartition p;
        p.number = slot + 1;
        p.offset = static_cast<std::uint64_t>(e.start) * kSector;
        p.size = static_cast<std::uint64_t>(e.count) * kSector;
        p.type = mbrTypeText(e.type);
        out.partitions.push_back(p);
    }
    out.partitions.insert(out.partitions.end(), logicals.begin(), logicals.end());
    out.scheme = "MBR";
    return true;
}

struct GptHeader {
    std::uint64_t alternateLba = 0;
    std::uint64_t entriesLba = 0;
    std::uint32_t entryCount = 0;
    std::uint32_t entrySize = 0;
    std::uint32_t entriesCrc = 0;
};

// Validates the header at lba (signature, size, own CRC, own position).
bool readGptHeader(disk::Volume& v, std::uint64_t lbaSize, std::uint64_t lba, GptHeader& h) {
    std::array<std::uint8_t, kSector> b{};
    if (lba > v.size() / lbaSize || !readExact(v, lba * lbaSize, b.data(), kSector)) return false;
    if (std::memcmp(b.data(), "EFI PART", 8) != 0) return false;
    const std::uint32_t headerSize = readLE32(&b[12]);
    if (headerSize < 92 || headerSize > kSector) return false;
    const std::uint32_t storedCrc = readLE32(&b[16]);
    std::memset(&b[16], 0, 4);
    if (crc32(b.data(), headerSize) != storedCrc) return false;
    if (readLE64(&b[24]) != lba) return false;
    h.alternateLba = readLE64(&b[32]);
    h.entriesLba = readLE64(&b[72]);
    h.entryCount = readLE32(&b[80]);
    h.entrySize = readLE32(&b[84]);
    h.entriesCrc = readLE32(&b[88]);
    return h.entrySize >= 128 && h.entrySize % 8 == 0 && h.entrySize <= 4096 && h.entryCount <= 16384;
}

bool readGptEntries(disk::Volume& v, std::uint64_t lbaSize, const GptHeader& h,
                    std::vector<std::uint8_t>& entries) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(h.entryCount) * h.entrySize;
    // Real arrays are 16 KiB; a few MiB leaves room for odd tools without trusting a wild count.
    if (bytes > (4u << 20) || h.entriesLba > v.size() / lbaSize) return false;
    entries.assign(static_cast<std::size_t>(bytes), 0);
    if (!readExact(v, h.entriesLba * lbaSize, entries.data(), entries.size())) return false;
    return crc32(entries.data(), entries.size()) == h.entriesCrc;
}

bool readGpt(disk::Volume& v, std::uint64_t lbaSize, PartitionTable& out) {
    if (v.size() < 2 * lbaSize) return false;
    GptHeader h;
    std::vector<std::uint8_t> entries;
    bool ok = readGptHeader(v, lbaSize, 1, h) && readGptEntries(v, lbaSize, h, entries);
    if (!ok) {
        // The primary is damaged: the backup header sits in the disk's last sector.
        const std::uint64_t last = v.size() / lbaSize - 1;
        ok = readGptHeader(v, lbaSize, last, h) && readGptEntries(v, lbaSize, h, entries);
    }
    if (!ok) return false;
    static constexpr std::uint8_t kUnused[16] = {};
    for (std::uint32_t i = 0; i < h.entryCount; ++i) {
        const std::uint8_t* e = entries.data() + static_cast<std::size_t>(i) * h.entrySize;
        if (std::memcmp(e, kUnused, 16) == 0) continue;
        const std::uint64_t first = readLE64(e + 32);
        const std::uint64_t lastLba = readLE64(e + 40);
        SourcePartition p;
        p.number = static_cast<int>(i) + 1;
        p.type = gptTypeText(e);
        const std::uint64_t maxLba = UINT64_MAX / lbaSize;
        if (lastLba < first) {
            p.problem = "its last sector comes before its first";
        } else if (lastLba >= maxLba) {
            p.offset = first <= maxLba ? first * lbaSize : UINT64_MAX;
            p.size = UINT64_MAX;
        } else {
            p.offset = first * lbaSize;
            p.size = (lastLba - first + 1) * lbaSize;
        }
        out.partitions.push_back(p);
    }
    out.scheme = "GPT";
    return true;
}

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xffu] ^ (crc >> 8);
    return ~crc;
}

bool readPartitionTable(disk::Volume& v, PartitionTable& out, std::string& error) {
    out = {};
    if (v.size() < kSector) return true;
    std::vector<std::uint8_t> bootArea(kBootArea);
    // Sector 0 alone tells a table from a boot sector: on a card without a table the sectors after it
    // are the FAT, and one of them unreadable must not cost a second read, or the card its scan.
    if (!readExact(v, 0, bootArea.data(), kSector)) {
        error = "the first sector of " + v.describe() + " cannot be read";
        return false;
    }
    // A card formatted without a table carries its boot sector, signature and all, in sector 0.
    if (!hasBootSignature(bootArea.data()) || !disk::fileSystemName(bootArea.data(), kSector).empty())
        return true;

    PartitionTable mbr;
    if (!readMbr(v, bootArea.data(), mbr)) return true;
    const bool protective =
        std::any_of(mbr.partitions.begin(), mbr.partitions.end(),
                    [](const SourcePartition& p) { return p.type.rfind("0xee", 0) == 0; });
    PartitionTable gpt;
    if (protective && (readGpt(v, 512, gpt) || readGpt(v, 4096, gpt))) {
        out = std::move(gpt);
    } else {
        out = std::move(mbr);
    }
    for (SourcePartition& p : out.partitions) {
        if (p.problem.empty()) {
            const bool toTheEnd =
                out.scheme == "GPT" ? p.size == UINT64_MAX : p.size == std::uint64_t{0xFFFFFFFF} * kSector;
            finishEntry(v, p, bootArea, toTheEnd);
        } else {
            p.problem = "partition " + std::to_string(p.number) + ": " + p.problem;
        }
    }
    // A table may name the same sectors more than once (a GPT whose entries are all one partition):
    // each stretch of the disk is scanned once, as the first entry that holds it.
    for (std::size_t i = 0; i < out.partitions.size(); ++i) {
        SourcePartition& p = out.partitions[i];
        if (!p.problem.empty()) continue;
        for (std::size_t k = 0; k < i; ++k) {
            const SourcePartition& q = out.partitions[k];
            if (!q.problem.empty() || q.sameAs != 0) continue;
            if (p.offset >= q.offset && p.offset + p.size <= q.offset + q.size) {
                p.sameAs = q.number;
                break;
            }
        }
    }
    return true;
}

std::vector<SectorSpan> spaceOutsidePartitions(const PartitionTable& table, std::uint64_t diskBytes,
                                               std::uint64_t minSectors) {
    std::vector<SectorSpan> out;
    if (table.scheme.empty()) return out;
    const std::uint64_t disk = diskBytes / kSector;
    // A GPT disk holds its header and 128 entries of 128 bytes after the protective MBR, and a copy of
    // both in its last 33 sectors.
    const bool gpt = table.scheme == "GPT";
    const std::uint64_t lead = gpt ? 34 : 1, tail = gpt ? 33 : 0;
    if (disk <= lead + tail) return out;
    std::vector<SectorSpan> used;
    for (const SourcePartition& p : table.partitions) {
        const std::uint64_t first = p.offset / kSector;
        const std::uint64_t end =
            first + std::min<std::uint64_t>(p.size / kSector, disk - std::min(first, disk));
        if (first < disk && end > first) used.push_back({first, end});
    }
    std::sort(used.begin(), used.end(),
              [](const SectorSpan& a, const SectorSpan& b) { return a.first < b.first; });
    std::uint64_t at = lead;
    const std::uint64_t last = disk - tail;
    auto take = [&](std::uint64_t to) {
        to = std::min(to, last);
        if (to > at && to - at >= minSectors) out.push_back({at, to});
    };
    for (const SectorSpan& u : used) {
        take(u.first);
        at = std::max(at, u.end);
    }
    take(last);
    return out;
}

}  // namespace quarrix::platform
