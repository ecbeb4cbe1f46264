#include "engine/scan/original_path.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "engine/scan/scan_session.h"

namespace quarrix {

namespace {

// Cuts text to at most n bytes without splitting a UTF-8 sequence.
std::string cutUtf8(const std::string& text, std::size_t n) {
    if (text.size() <= n) return text;
    std::size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// A component within the byte limit keeps its extension: "very long name....JPG" stays a JPG.
std::string shortened(const std::string& name, std::size_t limit) {
    if (name.size() <= limit) return name;
    const std::size_t dot = name.rfind('.');
    const std::size_t extBytes = dot == std::string::npos ? 0 : name.size() - dot;
    if (extBytes == 0 || extBytes > 16 || extBytes >= limit) return cutUtf8(name, limit);
    return cutUtf8(name.substr(0, dot), limit - extBytes) + name.substr(dot);
}

std::string cleanComponent(std::string part, std::size_t limit) {
    for (char& c : part) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Control characters (NUL among them) and the other systems' separator.
        if (u < 0x20 || u == 0x7F || c == '\\') c = '_';
    }
    while (!part.empty() && part.back() == ' ') part.pop_back();
    if (part.empty() || part == "." || part == "..") return "";
    if (part[0] == '.') part[0] = '_';
    return shortened(part, limit);
}

// Makes the folders of rel (a path made safe) under folder, one by one, never through a link planted
// at one of their names. False when one cannot be made or is not a folder of its own.
bool makeFoldersUnder(const std::string& folder, const std::string& rel) {
    std::size_t from = 0;
    for (std::size_t slash; (slash = rel.find('/', from)) != std::string::npos; from = slash + 1) {
        const std::string dir = folder + rel.substr(0, slash);
        if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// The files the program itself keeps in the destination: a card's file of the same name in its root
// would be written over by them.
bool programsOwnName(const std::string& rel) {
    if (rel.find('/') != std::string::npos) return false;
    std::string name;
    for (char c : rel) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (name == kSessionFileName || name == "report.xml") return true;
    if (!name.starts_with("report-") || !name.ends_with(".xml") || name.size() <= 11) return false;
    for (std::size_t i = 7; i + 4 < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

}  // namespace

std::string safeRelativePath(const std::string& original, const SavedPathLimits& limits) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= original.size()) {
        std::size_t slash = original.find('/', from);
        if (slash == std::string::npos) slash = original.size();
        std::string part = cleanComponent(original.substr(from, slash - from), limits.maxComponentBytes);
        if (!part.empty()) parts.push_back(std::move(part));
        from = slash + 1;
    }
    if (parts.empty()) return "";
    // Too deep or too long: the folders nearest the file are the ones that say most of it.
    std::size_t total = 0, first = parts.size();
    while (first > 0) {
        const std::size_t add = parts[first - 1].size() + (first < parts.size() ? 1 : 0);
        if (parts.size() - first + 1 > limits.maxComponents || total + add > limits.maxPathBytes) break;
        total += add;
        --first;
    }
    if (first == parts.size()) return "";
    std::string out;
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}

SaveLocation saveLocation(const Host& host, const std::string& destination, const std::string& sectorName,
                          const std::string& sectorExt, const OriginalEntry* original) {
    SaveLocation at{destination, sectorName, sectorExt};
    if (!host.originalNames() || !original) return at;
    const std::string rel = safeRelativePath(original->path);
    if (rel.empty() || programsOwnName(rel) || !makeFoldersUnder(destination, rel)) return at;
    const std::size_t slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    at.folder = slash == std::string::npos ? destination : destination + rel.substr(0, slash + 1);
    // A name without a dot after its first character is all base: a " (2)" then goes at its end.
    const std::size_t dot = name.rfind('.');
    at.base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    at.ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    return at;
}

const OriginalEntry* originalEntryFor(const Host& host, const Provenance& p) {
    if (p.pieces.empty() || p.pieces.front().from == Piece::kMade || p.chunkSector < 0) return nullptr;
    const std::int64_t first = p.chunkSector * 512 + p.pieces.front().from;
    return first % 512 == 0 ? host.originalEntry(first / 512) : nullptr;
}

}  // namespace quarrix
