// What is known of every sector of a failing volume, in the terms of GNU ddrescue's mapfile: read
// ('+'), not tried ('?'), tried once in a read that failed and not narrowed down yet ('*'), narrowed
// from its edges but not scraped ('/'), and bad ('-', failed on its own). The read strategy keeps one;
// it is written as a mapfile so ddrescue can go on from it, and one written by ddrescue or an earlier
// scan can be read back so the areas it marks unfinished are never asked for.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk/bad_sectors.h"

namespace quarrix::disk {

enum class AreaStatus : char {
    Untouched = 0,     // nothing asked for yet (written as '?')
    NonTried = '?',    // passed over on purpose: the card was failing around it
    NonTrimmed = '*',  // covered by one failed read
    NonScraped = '/',
    Bad = '-',
    Finished = '+',
};

struct Area {
    SectorRange range;
    AreaStatus status = AreaStatus::Untouched;
};

class RescueMap {
public:
    // Sets the status of the range, whatever it was.
    void set(SectorRange r, AreaStatus status);
    // The areas that make up [first, end), in order, untouched stretches included.
    std::vector<Area> areasIn(std::int64_t first, std::int64_t end) const;
    std::int64_t sectorsWith(AreaStatus status) const;
    std::size_t areaCount() const { return areas_.size(); }
    void clear() { areas_.clear(); }

private:
    struct Entry {
        std::int64_t end;
        AreaStatus status;
    };
    std::map<std::int64_t, Entry> areas_;  // first -> end, status; disjoint, untouched left out
};

// The map as a GNU ddrescue mapfile over a volume of volumeSectors that begins byteOffset bytes into
// its device or image (every position is a byte offset there; what lies before the volume is
// non-tried). Untouched areas are written non-tried.
std::string ddrescueMapfile(const RescueMap& map, std::int64_t volumeSectors, std::uint64_t byteOffset,
                            const std::string& commandLine);

// Reads a GNU ddrescue mapfile. Every block that is not finished becomes an area of the volume that
// begins byteOffset bytes into the device and holds volumeSectors; parts outside the volume are
// dropped, partial sectors widen to whole ones. False with error set ("line 7: ...") for a file that is
// not a mapfile; at most maxLines lines are read, so a file of any size is refused before it costs.
bool parseDdrescueMapfile(const std::string& text, std::int64_t volumeSectors, std::uint64_t byteOffset,
                          std::vector<Area>& unfinished, std::string& error,
                          std::size_t maxLines = 4'000'000);

}  // namespace quarrix::disk
