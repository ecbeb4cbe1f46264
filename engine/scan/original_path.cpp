#include "engine/scan/original_path.h"

#include <vector>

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

}  // namespace quarrix
