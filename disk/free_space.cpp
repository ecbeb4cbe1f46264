#include "disk/free_space.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "disk/boot_record.h"
#include "disk/fat_layout.h"
#include "disk/little_endian.h"

namespace quarrix::disk {

namespace {

constexpr std::uint64_t kSector = 512;

// Every read of allocation data goes through here, and none leaves the volume: a structure that
// points outside it is broken, not something to read around.
class BoundedReader {
public:
    explicit BoundedReader(DriveHandle& h) : h_(h), size_(h.valid() ? h.volume()->size() : 0) {}
    std::uint64_t bytes() const { return size_; }
    bool inside(std::uint64_t byteOffset, std::uint64_t n) const {
        return byteOffset <= size_ && n <= size_ - byteOffset;
    }
    // Byte offset must be sector-aligned: the handle addresses sectors.
    bool read(std::uint64_t byteOffset, std::uint8_t* buf, std::size_t n) {
        if (byteOffset % kSector != 0 || !inside(byteOffset, n)) return false;
        return h_.readAtSector(static_cast<std::int64_t>(byteOffset / kSector), buf, n);
    }

private:
    DriveHandle& h_;
    std::uint64_t size_;
};

FreeSpaceMap unavailable(std::string why) {
    FreeSpaceMap m;
    m.reason = std::move(why);
    return m;
}

// The map buffer: totalClusters / 8 + 1 bytes of bitmap and 16 zero bytes after it.
FreeSpaceMap emptyMap(std::uint64_t totalClusters) {
    FreeSpaceMap m;
    m.totalClusters = totalClusters;
    m.bytes.assign(static_cast<std::size_t>(totalClusters / 8 + 17), 0);
    return m;
}

// Bits past the last cluster belong to no cluster; clear whatever the on-disk padding held.
FreeSpaceMap finish(FreeSpaceMap m) {
    const std::uint64_t t = m.totalClusters;
    if (t % 8 != 0)
        m.bytes[static_cast<std::size_t>(t / 8)] &= static_cast<std::uint8_t>((1u << (t % 8)) - 1);
    for (std::size_t i = static_cast<std::size_t>((t + 7) / 8); i < m.bytes.size(); ++i) m.bytes[i] = 0;
    m.available = true;
    return m;
}

// ---------------------------------------------------------------- FAT12, FAT16, FAT32

FreeSpaceMap fatMap(BoundedReader& r, const std::uint8_t* boot) {
    FatLayout f;
    if (!readFatLayout(boot, f)) return unavailable("the boot sector is not a usable FAT boot sector");
    if (f.bytesPerSector != kSector) return unavailable("sectors of other than 512 bytes");
    const std::uint64_t fatStart =
        (std::uint64_t{f.reservedSectors} + std::uint64_t{f.activeFat} * f.fatSectors) * kSector;
    const std::uint64_t fatBytes = std::uint64_t{f.fatSectors} * kSector;
    if (!r.inside(fatStart, fatBytes)) return unavailable("the FAT lies past the end of the volume");
    const std::uint64_t entries = f.clusterCount + 2;
    const std::uint64_t need = f.fatBits == 12 ? (entries * 3 + 1) / 2 : entries * (f.fatBits / 8);
    if (need > fatBytes) return unavailable("the FAT is too small for the clusters of the volume");

    // A FAT sector that cannot be read is read from the next copy of the FAT: cards carry two, and
    // one bad sector should not cost the free-space map.
    auto readFat = [&](std::uint64_t off, std::uint8_t* buf, std::size_t n) {
        if (r.read(fatStart + off, buf, n)) return true;
        for (std::uint32_t k = 0; k < f.numFats; ++k) {
            if (k == f.activeFat) continue;
            const std::uint64_t copy =
                (std::uint64_t{f.reservedSectors} + std::uint64_t{k} * f.fatSectors) * kSector;
            if (r.inside(copy, fatBytes) && r.read(copy + off, buf, n)) return true;
        }
        return false;
    };

    FreeSpaceMap m = emptyMap(f.clusterCount);
    auto mark = [&m](std::uint64_t cluster) {
        const std::uint64_t bit = cluster - 2;
        m.bytes[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(1u << (bit % 8));
    };

    if (f.fatBits == 12) {
        // Entries straddle bytes, so the (at most 6 KiB) table is read whole.
        std::vector<std::uint8_t> fat(static_cast<std::size_t>(need));
        if (!readFat(0, fat.data(), fat.size())) return unavailable("no copy of the FAT could be read whole");
        for (std::uint64_t c = 2; c < entries; ++c) {
            const std::size_t at = static_cast<std::size_t>(c + c / 2);
            const unsigned pair = fat[at] | (static_cast<unsigned>(fat[at + 1]) << 8);
            const unsigned v = (c & 1) ? (pair >> 4) : (pair & 0x0FFF);
            if (v != 0) mark(c);
        }
        return finish(std::move(m));
    }

    const unsigned width = static_cast<unsigned>(f.fatBits / 8);
    constexpr std::size_t kChunk = 64 * 1024;  // a multiple of both entry widths
    std::vector<std::uint8_t> buf(kChunk);
    for (std::uint64_t off = 0; off < need; off += kChunk) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, need - off));
        if (!readFat(off, buf.data(), n)) return unavailable("no copy of the FAT could be read whole");
        const std::uint64_t first = off / width;
        const std::uint64_t count = n / width;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t c = first + i;
            if (c < 2 || c >= entries) continue;
            std::uint32_t v =
                width == 2 ? readLE16(buf.data() + i * 2) : (readLE32(buf.data() + i * 4) & 0x0FFFFFFFu);
            if (v != 0) mark(c);
        }
    }
    return finish(std::move(m));
}

// ---------------------------------------------------------------- exFAT

class ExfatVolume {
public:
    ExfatVolume(BoundedReader& r, const std::uint8_t* b) : r_(r) {
        fatOffset_ = readLE32(b + 80);
        fatLength_ = readLE32(b + 84);
        heapOffset_ = readLE32(b + 88);
        clusterCount_ = readLE32(b + 92);
        rootCluster_ = readLE32(b + 96);
        sectorShift_ = b[108];
        clusterShift_ = b[109];
    }
    std::string check() const {
        if (sectorShift_ != 9) return "sectors of other than 512 bytes";
        if (clusterShift_ > 25) return "a cluster size beyond 32 MiB";
        if (clusterCount_ == 0) return "no clusters";
        // Keeps every cluster's byte offset inside 64 bits.
        if (std::uint64_t{heapOffset_} + (std::uint64_t{clusterCount_} << clusterShift_) >
            (std::uint64_t{1} << 54))
            return "a cluster heap beyond any volume";
        if (!r_.inside(std::uint64_t{fatOffset_} * kSector, std::uint64_t{fatLength_} * kSector))
            return "the FAT lies past the end of the volume";
        if ((std::uint64_t{clusterCount_} + 2) * 4 > std::uint64_t{fatLength_} * kSector)
            return "the FAT is too small for the clusters of the volume";
        return {};
    }
    std::uint32_t clusterCount() const { return clusterCount_; }
    std::uint32_t rootCluster() const { return rootCluster_; }
    std::uint64_t clusterBytes() const { return kSector << clusterShift_; }
    bool validCluster(std::uint64_t c) const { return c >= 2 && c <= std::uint64_t{clusterCount_} + 1; }
    std::uint64_t clusterOffset(std::uint64_t c) const {
        return (std::uint64_t{heapOffset_} + ((c - 2) << clusterShift_)) * kSector;
    }
    bool readInCluster(std::uint64_t c, std::uint64_t within, std::uint8_t* buf, std::size_t n) {
        return validCluster(c) && r_.read(clusterOffset(c) + within, buf, n);
    }
    // The next cluster of a chain: 0 at its end, 1 when the chain is broken.
    std::uint64_t next(std::uint64_t c) {
        const std::uint64_t at = std::uint64_t{fatOffset_} * kSector + c * 4;
        const std::uint64_t sector = at / kSector;
        if (sector != cachedSector_) {
            if (!r_.read(sector * kSector, fatSector_.data(), kSector)) return 1;
            cachedSector_ = sector;
        }
        const std::uint32_t v = readLE32(fatSector_.data() + at % kSector);
        if (v == 0xFFFFFFFFu) return 0;
        return validCluster(v) ? v : 1;
    }

private:
    BoundedReader& r_;
    std::uint32_t fatOffset_ = 0, fatLength_ = 0, heapOffset_ = 0, clusterCount_ = 0, rootCluster_ = 0;
    unsigned sectorShift_ = 0, clusterShift_ = 0;
    std::array<std::uint8_t, kSector> fatSector_{};
    std::uint64_t cachedSector_ = ~std::uint64_t{0};
};

FreeSpaceMap exfatMap(BoundedReader& r, const std::uint8_t* boot) {
    ExfatVolume v(r, boot);
    if (std::string why = v.check(); !why.empty()) return unavailable(why);

    // The allocation bitmap is named by an entry of the root directory; walk it sector by sector
    // along its chain until that entry or the end-of-directory entry.
    std::uint64_t bitmapCluster = 0, bitmapLength = 0;
    bool found = false, ended = false;
    std::array<std::uint8_t, kSector> sector{};
    std::uint64_t cluster = v.rootCluster();
    for (std::uint64_t hops = 0; !found && !ended; ++hops) {
        if (!v.validCluster(cluster) || hops > v.clusterCount())
            return unavailable("the root directory lies outside the cluster heap");
        for (std::uint64_t within = 0; within < v.clusterBytes() && !found && !ended; within += kSector) {
            if (!v.readInCluster(cluster, within, sector.data(), kSector))
                return unavailable("the root directory could not be read");
            for (std::size_t e = 0; e < kSector; e += 32) {
                const std::uint8_t type = sector[e];
                if (type == 0x00) {
                    ended = true;
                    break;
                }
                // The first bitmap (flag bit 0 clear) is the one in use outside transaction-safe exFAT.
                if (type == 0x81 && (sector[e + 1] & 1) == 0) {
                    bitmapCluster = readLE32(sector.data() + e + 20);
                    bitmapLength = readLE64(sector.data() + e + 24);
                    found = true;
                    break;
                }
            }
        }
        if (!found && !ended) {
            cluster = v.next(cluster);
            if (cluster == 0)
                ended = true;
            else if (cluster == 1)
                return unavailable("the root directory's cluster chain is broken");
        }
    }
    if (!found) return unavailable("the root directory has no allocation bitmap entry");

    const std::uint64_t need = (std::uint64_t{v.clusterCount()} + 7) / 8;
    if (need > r.bytes()) return unavailable("the allocation bitmap would be larger than the volume");
    if (bitmapLength < need) return unavailable("the allocation bitmap is shorter than the cluster heap");
    if (!v.validCluster(bitmapCluster)) return unavailable("the allocation bitmap cluster is out of range");

    FreeSpaceMap m = emptyMap(v.clusterCount());
    std::uint64_t done = 0;
    cluster = bitmapCluster;
    for (std::uint64_t hops = 0; done < need; ++hops) {
        if (cluster == 0 || cluster == 1 || hops > v.clusterCount())
            return unavailable("the allocation bitmap's cluster chain is broken");
        const std::size_t n = static_cast<std::size_t>(std::min(v.clusterBytes(), need - done));
        if (!v.readInCluster(cluster, 0, m.bytes.data() + done, n))
            return unavailable("the allocation bitmap could not be read");
        done += n;
        if (done < need) cluster = v.next(cluster);
    }
    return finish(std::move(m));
}

// ---------------------------------------------------------------- NTFS

struct Run {
    std::uint64_t lcn = 0, length = 0;
};

// Decodes a non-resident attribute's run list; false when any run is malformed, sparse, or lies
// outside the volume's clusters.
bool decodeRuns(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t totalClusters,
                std::vector<Run>& runs) {
    std::int64_t lcn = 0;
    while (p < end) {
        const std::uint8_t header = *p++;
        if (header == 0) return true;
        const unsigned lenBytes = header & 0x0F, offBytes = header >> 4;
        if (lenBytes == 0 || lenBytes > 8 || offBytes == 0 || offBytes > 8) return false;
        if (static_cast<std::size_t>(end - p) < lenBytes + offBytes) return false;
        const std::uint64_t length = readLE(p, lenBytes);
        std::uint64_t raw = readLE(p + lenBytes, offBytes);
        if (offBytes < 8 && (raw >> (offBytes * 8 - 1)) & 1) raw |= ~std::uint64_t{0} << (offBytes * 8);
        p += lenBytes + offBytes;
        lcn = static_cast<std::int64_t>(static_cast<std::uint64_t>(lcn) + raw);  // wraps, never overflows
        if (length == 0 || lcn < 0 || static_cast<std::uint64_t>(lcn) >= totalClusters ||
            length > totalClusters - static_cast<std::uint64_t>(lcn))
            return false;
        runs.push_back({static_cast<std::uint64_t>(lcn), length});
    }
    return false;  // no terminating zero inside the attribute
}

FreeSpaceMap ntfsMap(BoundedReader& r, const std::uint8_t* b) {
    if (readLE16(b + 11) != kSector) return unavailable("sectors of other than 512 bytes");
    const std::uint32_t spc = b[13];
    if (spc == 0 || spc > 128 || !std::has_single_bit(spc))
        return unavailable("a cluster size that is not decoded");
    const std::uint64_t clusterBytes = spc * kSector;
    const std::uint64_t total = readLE64(b + 40) / spc;
    if (total == 0) return unavailable("no clusters");
    const std::uint64_t mftLcn = readLE64(b + 48);
    const auto perRecord = static_cast<std::int8_t>(b[64]);
    std::uint64_t recordSize = 0;
    if (perRecord > 0)
        recordSize = std::uint64_t(perRecord) * clusterBytes;
    else if (perRecord >= -16 && perRecord <= -9)
        recordSize = std::uint64_t{1} << (-perRecord);
    if (recordSize < kSector || recordSize > 65536)
        return unavailable("an MFT record size that is not decoded");
    if (mftLcn >= total) return unavailable("the MFT lies outside the volume");
    // $Bitmap is read from the volume, so it cannot be larger than it; a bigger claim is garbage.
    if ((total + 7) / 8 > r.bytes()) return unavailable("$Bitmap would be larger than the volume");

    // $Bitmap is file record 6, inside the MFT's first extent.
    const std::uint64_t at = mftLcn * clusterBytes + 6 * recordSize;
    std::vector<std::uint8_t> rec(static_cast<std::size_t>(recordSize));
    if (!r.read(at, rec.data(), rec.size())) return unavailable("the $Bitmap record could not be read");
    if (std::memcmp(rec.data(), "FILE", 4) != 0)
        return unavailable("the $Bitmap record has no FILE signature");

    // Undo the update sequence: the last two bytes of every sector were swapped for a check value.
    const std::size_t usaOffset = readLE16(rec.data() + 4), usaCount = readLE16(rec.data() + 6);
    if (usaCount != recordSize / kSector + 1 || usaOffset + usaCount * 2 > rec.size())
        return unavailable("the $Bitmap record's update sequence is broken");
    for (std::size_t i = 1; i < usaCount; ++i) {
        std::uint8_t* tail = rec.data() + i * kSector - 2;
        if (tail[0] != rec[usaOffset] || tail[1] != rec[usaOffset + 1])
            return unavailable("the $Bitmap record is torn");
        tail[0] = rec[usaOffset + i * 2];
        tail[1] = rec[usaOffset + i * 2 + 1];
    }

    const std::uint64_t need = (total + 7) / 8;
    std::size_t off = readLE16(rec.data() + 20);
    const std::size_t used = std::min<std::size_t>(readLE32(rec.data() + 24), rec.size());
    while (off + 16 <= used) {
        const std::uint8_t* a = rec.data() + off;
        const std::uint32_t type = readLE32(a), len = readLE32(a + 4);
        if (type == 0xFFFFFFFFu) break;
        if (len < 16 || len > used - off) return unavailable("the $Bitmap record's attributes are broken");
        if (type == 0x80 && a[9] == 0) {
            FreeSpaceMap m = emptyMap(total);
            if (a[8] == 0) {  // resident: the bitmap is inside the record
                if (len < 24) return unavailable("the $Bitmap data attribute is broken");
                const std::uint32_t valueLen = readLE32(a + 16);
                const std::uint16_t valueOff = readLE16(a + 20);
                if (valueOff > len || valueLen > len - valueOff || valueLen < need)
                    return unavailable("the $Bitmap data attribute is broken");
                std::memcpy(m.bytes.data(), a + valueOff, static_cast<std::size_t>(need));
                return finish(std::move(m));
            }
            if (len < 64 || readLE16(a + 12) & 0x00FF)
                return unavailable("the $Bitmap data attribute is broken");
            if (readLE64(a + 16) != 0)
                return unavailable("the $Bitmap data attribute does not start at its beginning");
            if (readLE64(a + 48) < need) return unavailable("$Bitmap is shorter than the volume's clusters");
            const std::uint16_t runOff = readLE16(a + 32);
            if (runOff >= len) return unavailable("the $Bitmap run list is broken");
            std::vector<Run> runs;
            if (!decodeRuns(a + runOff, a + len, total, runs))
                return unavailable("the $Bitmap run list is broken");
            std::uint64_t done = 0;
            for (const Run& run : runs) {
                if (done >= need) break;
                const std::uint64_t n = std::min(run.length * clusterBytes, need - done);
                if (!r.read(run.lcn * clusterBytes, m.bytes.data() + done, static_cast<std::size_t>(n)))
                    return unavailable("$Bitmap could not be read");
                done += n;
            }
            if (done < need) return unavailable("the $Bitmap run list is shorter than $Bitmap");
            return finish(std::move(m));
        }
        off += len;
    }
    return unavailable("the $Bitmap record has no data attribute");
}

}  // namespace

FreeSpaceMap loadFreeSpace(DriveHandle& handle, const std::string& fsName) {
    if (!handle.valid()) return unavailable("no volume is open");
    BoundedReader r(handle);
    std::array<std::uint8_t, kBootRecordSize> boot{};
    if (!r.read(0, boot.data(), boot.size())) return unavailable("the boot sector could not be read");
    if (fsName == "FAT12" || fsName == "FAT16" || fsName == "FAT" || fsName == "FAT32")
        return fatMap(r, boot.data());
    if (fsName == "EXFAT") return exfatMap(r, boot.data());
    if (fsName == "NTFS") return ntfsMap(r, boot.data());
    return unavailable("the file system keeps no allocation data that is known here");
}

std::uint64_t clustersInUse(const FreeSpaceMap& map) {
    if (!map.available) return 0;
    std::uint64_t n = 0;
    const std::size_t whole = static_cast<std::size_t>(map.totalClusters / 8);
    for (std::size_t i = 0; i < whole; ++i) n += static_cast<std::uint64_t>(std::popcount(map.bytes[i]));
    if (map.totalClusters % 8 != 0)
        n += static_cast<std::uint64_t>(
            std::popcount(static_cast<unsigned>(map.bytes[whole] & ((1u << (map.totalClusters % 8)) - 1))));
    return n;
}

}  // namespace quarrix::disk
