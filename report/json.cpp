#include "report/json.h"

#include <cstdio>

#include "report/text.h"

namespace quarrix::report {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t n = utf8Length(text, i);
        if (n == 0) {
            // A byte that is no UTF-8 (a path of another encoding) is kept recoverable: U+DC00 plus
            // the byte, the form Python's surrogateescape reads back to the very bytes.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\udc%02x", c);
            out += buf;
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out += "\"";
    return out;
}

std::string jsonLine(const Entry& e, const std::string& savedPath, std::uint64_t volumeOffset) {
    const auto num = [](auto v) { return std::to_string(v); };
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string out = "{\"sector\":" + num(e.sector) + ",\"name\":" + jsonString(e.fileName) +
                      ",\"size\":" + num(e.size) + ",\"width\":" + num(e.width) +
                      ",\"height\":" + num(e.height) + ",\"repaired\":" + flag(e.repaired) +
                      ",\"gap_carved\":" + flag(e.gapCarved) + ",\"reassembled\":" + flag(e.reassembled) +
                      ",\"cut_short\":" + flag(e.cutShort) + ",\"damaged\":" + flag(e.damaged);
    if (e.orphan)
        out += ",\"orphan\":true,\"donor\":" + jsonString(orphanDonorName(e.donorSector)) +
               ",\"donor_sector\":" + num(e.donorSector);
    // A JPEG's line stays as it was; the other kinds say what they are.
    if (e.kind != "jpeg") {
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.3f", e.durationSeconds);
        out += std::string(",\"kind\":") + jsonString(e.kind) + ",\"partial\":" + flag(e.partial);
        if (e.durationSeconds > 0) out += std::string(",\"duration\":") + duration;
    } else if (e.partial) {
        out += ",\"partial\":true";
    }
    out += ",\"runs\":[";
    for (std::size_t i = 0; i < e.runs.size(); ++i) {
        const FileRun& r = e.runs[i];
        if (i > 0) out += ",";
        out += "{\"file_offset\":" + num(r.fileOffset) + ",\"len\":" + num(r.length);
        if (r.fromVolume)
            out += ",\"fs_offset\":" + num(r.volumeOffset) +
                   ",\"img_offset\":" + num(r.volumeOffset + volumeOffset) + "}";
        else
            out += ",\"fill\":" + num(static_cast<unsigned>(r.fill)) + "}";
    }
    out += "]";
    if (e.original) {
        out += ",\"original_path\":" + jsonString(e.original->path) +
               ",\"original_deleted\":" + flag(e.original->deleted) +
               ",\"original_size\":" + num(e.original->size);
        for (const auto& [name, t] : {std::pair{"original_mtime", e.original->mtime},
                                      std::pair{"original_crtime", e.original->crtime},
                                      std::pair{"original_atime", e.original->atime}})
            if (t > 0) out += ",\"" + std::string(name) + "\":" + jsonString(isoTime(t));
    }
    if (!savedPath.empty())
        out += ",\"saved\":true,\"path\":" + jsonString(savedPath) + ",\"sha256\":" + jsonString(e.sha256) +
               ",\"md5\":" + jsonString(e.md5);
    else
        out += ",\"saved\":false";
    out += "}";
    return out;
}

}  // namespace quarrix::report
