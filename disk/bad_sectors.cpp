#include "disk/bad_sectors.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace quarrix::disk {

void BadSectorSet::add(SectorRange r) {
    if (r.end <= r.first) return;
    // Swallow every range that overlaps or touches the new one.
    auto it = ranges_.upper_bound(r.first);
    if (it != ranges_.begin() && std::prev(it)->second >= r.first) --it;
    while (it != ranges_.end() && it->first <= r.end) {
        r.first = std::min(r.first, it->first);
        r.end = std::max(r.end, it->second);
        count_ -= it->second - it->first;
        it = ranges_.erase(it);
    }
    ranges_.emplace(r.first, r.end);
    count_ += r.count();
}

void BadSectorSet::remove(SectorRange r) {
    if (r.end <= r.first) return;
    auto it = ranges_.upper_bound(r.first);
    if (it != ranges_.begin()) --it;
    while (it != ranges_.end() && it->first < r.end) {
        const std::int64_t first = it->first, end = it->second;
        if (end <= r.first) {
            ++it;
            continue;
        }
        it = ranges_.erase(it);
        count_ -= end - first;
        if (first < r.first) {
            ranges_.emplace(first, r.first);
            count_ += r.first - first;
        }
        if (end > r.end) {
            ranges_.emplace(r.end, end);
            count_ += end - r.end;
            break;
        }
    }
}

bool BadSectorSet::contains(std::int64_t sector) const {
    auto it = ranges_.upper_bound(sector);
    return it != ranges_.begin() && std::prev(it)->second > sector;
}

SectorRange BadSectorSet::firstIn(std::int64_t from, std::int64_t end) const {
    auto it = ranges_.upper_bound(from);
    if (it != ranges_.begin() && std::prev(it)->second > from) --it;
    if (it == ranges_.end() || it->first >= end) return {end, end};
    return {it->first, it->second};
}

std::vector<SectorRange> BadSectorSet::ranges() const {
    std::vector<SectorRange> out;
    out.reserve(ranges_.size());
    for (const auto& [first, end] : ranges_) out.push_back({first, end});
    return out;
}

std::string sectorRangesText(const std::vector<SectorRange>& ranges) {
    std::string list;
    std::int64_t total = 0;
    for (const SectorRange& r : ranges) {
        if (!list.empty()) list += ", ";
        list += std::to_string(r.first);
        if (r.count() > 1) list += " to " + std::to_string(r.end - 1);
        total += r.count();
    }
    return (total == 1 ? "Sector " : "Sectors ") + list;
}

namespace {

void mapLine(std::string& out, std::uint64_t pos, std::uint64_t size, char status) {
    char line[64];
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", pos, size, status);
    out += line;
}

}  // namespace

std::string ddrescueMapfile(const BadSectorSet& bad, std::uint64_t volumeBytes, std::uint64_t byteOffset,
                            const std::string& commandLine) {
    std::string out = "# Mapfile. Created by quarrix-cli\n";
    out += "# Command line: " + commandLine + "\n";
    out += "# Sectors that could not be read are marked '-'; nothing else is known to be bad.\n";
    out += "# current_pos  current_status  current_pass\n";
    char status[64];
    std::snprintf(status, sizeof status, "0x%08" PRIX64 "     +               1\n", byteOffset + volumeBytes);
    out += status;
    out += "#      pos        size  status\n";
    // What lies before the volume on its device was not looked at.
    if (byteOffset > 0) mapLine(out, 0, byteOffset, '?');
    std::uint64_t at = 0;
    for (const SectorRange& r : bad.ranges()) {
        const std::uint64_t first =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(r.first) * 512, volumeBytes);
        const std::uint64_t end =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(r.end) * 512, volumeBytes);
        if (first >= end) continue;
        if (first > at) mapLine(out, byteOffset + at, first - at, '+');
        mapLine(out, byteOffset + first, end - first, '-');
        at = end;
    }
    if (at < volumeBytes) mapLine(out, byteOffset + at, volumeBytes - at, '+');
    return out;
}

}  // namespace quarrix::disk
