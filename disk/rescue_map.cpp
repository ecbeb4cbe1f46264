#include "disk/rescue_map.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace quarrix::disk {

void RescueMap::set(SectorRange r, AreaStatus status) {
    if (r.end <= r.first) return;
    // Cut the areas that overlap r down to what lies outside it.
    auto it = areas_.upper_bound(r.first);
    if (it != areas_.begin()) --it;
    while (it != areas_.end() && it->first < r.end) {
        const std::int64_t first = it->first;
        const Entry e = it->second;
        if (e.end <= r.first) {
            ++it;
            continue;
        }
        it = areas_.erase(it);
        if (first < r.first) areas_.emplace(first, Entry{r.first, e.status});
        if (e.end > r.end) areas_.emplace(r.end, Entry{e.end, e.status});
    }
    if (status == AreaStatus::Untouched) return;
    // Neighbours of the same status merge, so a read sector by sector does not grow the map.
    std::int64_t first = r.first, end = r.end;
    auto next = areas_.find(r.end);
    if (next != areas_.end() && next->second.status == status) {
        end = next->second.end;
        areas_.erase(next);
    }
    auto after = areas_.lower_bound(r.first);
    if (after != areas_.begin()) {
        auto prev = std::prev(after);
        if (prev->second.end == r.first && prev->second.status == status) {
            first = prev->first;
            areas_.erase(prev);
        }
    }
    areas_.emplace(first, Entry{end, status});
}

std::vector<Area> RescueMap::areasIn(std::int64_t first, std::int64_t end) const {
    std::vector<Area> out;
    std::int64_t at = first;
    auto it = areas_.upper_bound(first);
    if (it != areas_.begin() && std::prev(it)->second.end > first) --it;
    for (; it != areas_.end() && it->first < end && at < end; ++it) {
        if (it->first > at) out.push_back({{at, it->first}, AreaStatus::Untouched});
        const std::int64_t from = std::max(at, it->first);
        const std::int64_t to = std::min(end, it->second.end);
        out.push_back({{from, to}, it->second.status});
        at = to;
    }
    if (at < end) out.push_back({{at, end}, AreaStatus::Untouched});
    return out;
}

std::int64_t RescueMap::sectorsWith(AreaStatus status) const {
    std::int64_t n = 0;
    for (const auto& [first, e] : areas_)
        if (e.status == status) n += e.end - first;
    return n;
}

namespace {

void mapLine(std::string& out, std::uint64_t pos, std::uint64_t size, char status) {
    char line[64];
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", pos, size, status);
    out += line;
}

char statusChar(AreaStatus s) {
    return s == AreaStatus::Untouched ? '?' : static_cast<char>(s);
}

}  // namespace

std::string ddrescueMapfile(const RescueMap& map, std::int64_t volumeSectors, std::uint64_t byteOffset,
                            const std::string& commandLine) {
    std::string out = "# Mapfile. Created by quarrix-cli\n";
    out += "# Command line: " + commandLine + "\n";
    out += "# '+' read, '?' not tried, '*' a read of it failed, '/' narrowed down, '-' bad sector.\n";
    out += "# current_pos  current_status  current_pass\n";
    const std::vector<Area> areas = map.areasIn(0, volumeSectors);
    bool allRead = true;
    for (const Area& a : areas) allRead = allRead && a.status == AreaStatus::Finished;
    char status[80];
    std::snprintf(status, sizeof status, "0x%08" PRIX64 "     %c               1\n",
                  byteOffset + static_cast<std::uint64_t>(volumeSectors) * 512, allRead ? '+' : '?');
    out += status;
    out += "#      pos        size  status\n";
    if (byteOffset > 0) mapLine(out, 0, byteOffset, '?');
    // Untouched and non-tried read the same in the file; neighbours of one character are one line.
    std::uint64_t runFirst = 0, runEnd = 0;
    char runChar = 0;
    for (const Area& a : areas) {
        const char c = statusChar(a.status);
        const auto first = static_cast<std::uint64_t>(a.range.first) * 512,
                   end = static_cast<std::uint64_t>(a.range.end) * 512;
        if (c == runChar && first == runEnd) {
            runEnd = end;
            continue;
        }
        if (runChar) mapLine(out, byteOffset + runFirst, runEnd - runFirst, runChar);
        runFirst = first;
        runEnd = end;
        runChar = c;
    }
    if (runChar) mapLine(out, byteOffset + runFirst, runEnd - runFirst, runChar);
    return out;
}

namespace {

bool parseNumber(const char*& p, std::uint64_t& v) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(p, &end, 0);
    if (end == p || errno == ERANGE) return false;
    v = n;
    p = end;
    return true;
}

}  // namespace

bool parseDdrescueMapfile(const std::string& text, std::int64_t volumeSectors, std::uint64_t byteOffset,
                          std::vector<Area>& unfinished, std::string& error, std::size_t maxLines) {
    unfinished.clear();
    RescueMap map;
    bool statusLineSeen = false;
    std::size_t lineNo = 0;
    std::uint64_t lastEnd = 0;
    const std::uint64_t volFirst = byteOffset;
    const std::uint64_t volEnd = byteOffset + static_cast<std::uint64_t>(volumeSectors) * 512;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (++lineNo > maxLines) {
            error = "more than " + std::to_string(maxLines) + " lines: not a mapfile of this volume";
            return false;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string::npos || line[lead] == '#') continue;
        const char* p = line.c_str() + lead;
        auto bad = [&](const std::string& why) {
            error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        };
        std::uint64_t pos = 0, size = 0;
        if (!parseNumber(p, pos)) return bad("expected a position");
        if (!statusLineSeen) {
            // current_pos current_status [current_pass]: where ddrescue stood; nothing to keep.
            statusLineSeen = true;
            continue;
        }
        if (!parseNumber(p, size)) return bad("expected a size after the position");
        while (*p == ' ' || *p == '\t') ++p;
        const char c = *p;
        if (c != '+' && c != '?' && c != '*' && c != '/' && c != '-') return bad("unknown block status");
        ++p;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p) return bad("unexpected text after the status");
        if (size == 0) continue;
        if (pos < lastEnd) return bad("blocks overlap or are out of order");
        if (pos + size < pos) return bad("block runs past the largest position");
        lastEnd = pos + size;
        if (c == '+') continue;
        const std::uint64_t from = std::max(pos, volFirst), to = std::min(pos + size, volEnd);
        if (from >= to) continue;
        // A partly unfinished sector is not read either.
        const auto first = static_cast<std::int64_t>((from - byteOffset) / 512);
        const auto end = static_cast<std::int64_t>((to - byteOffset + 511) / 512);
        map.set({first, end}, static_cast<AreaStatus>(c));
    }
    if (!statusLineSeen) {
        error = "no status line: not a GNU ddrescue mapfile";
        return false;
    }
    for (const Area& a : map.areasIn(0, volumeSectors))
        if (a.status != AreaStatus::Untouched) unfinished.push_back(a);
    return true;
}

}  // namespace quarrix::disk
