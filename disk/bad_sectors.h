// The sectors of the open volume that could not be read. A failing card can take seconds of its own
// retries for every read of a bad sector, so once one is known it is never asked for again: it reads
// as zeros at once, and reads that cover it are made around it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quarrix::disk {

// Sectors first .. end - 1.
struct SectorRange {
    std::int64_t first = 0;
    std::int64_t end = 0;
    std::int64_t count() const { return end - first; }
    bool operator==(const SectorRange&) const = default;
};

class BadSectorSet {
public:
    // Adds the range; neighbouring and overlapping ranges merge.
    void add(SectorRange r);
    // Takes the range out (a stretch that has since been read).
    void remove(SectorRange r);
    // Whether any sector of [from, end) is in the set.
    bool anyIn(std::int64_t from, std::int64_t end) const { return firstIn(from, end).first < end; }
    bool contains(std::int64_t sector) const;
    // The first known-bad range that overlaps [from, end), or an empty range at end when none does.
    SectorRange firstIn(std::int64_t from, std::int64_t end) const;
    std::int64_t sectorCount() const { return count_; }
    bool empty() const { return ranges_.empty(); }
    std::vector<SectorRange> ranges() const;
    void clear() {
        ranges_.clear();
        count_ = 0;
    }

private:
    std::map<std::int64_t, std::int64_t> ranges_;  // first -> end, disjoint and not touching
    std::int64_t count_ = 0;
};

// "Sector 9", "Sectors 9 to 12", "Sectors 3, 9 to 12": the sectors a message names.
std::string sectorRangesText(const std::vector<SectorRange>& ranges);

// The bad sectors as a GNU ddrescue mapfile over a volume of volumeBytes: finished ('+') where no bad
// sector is known and bad-sector ('-') blocks at the ranges, every position a byte offset
// on the device or image the volume is part of (it begins at byteOffset there; what lies before it is
// marked non-tried). Used as a domain mapfile it lets the card be imaged around the sectors that failed.
std::string ddrescueMapfile(const BadSectorSet& bad, std::uint64_t volumeBytes, std::uint64_t byteOffset,
                            const std::string& commandLine);

}  // namespace quarrix::disk
