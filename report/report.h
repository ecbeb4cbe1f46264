// The recovery report: a DFXML document (the field's common format for what was found where) that
// names, for every saved file, its byte runs on the source, its hashes, its size and what the walk did
// to it. Written whole under a temporary name and renamed, so a reader never sees half a report.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "disk/atomic_file.h"
#include "engine/host.h"
#include "report/hash_queue.h"

namespace quarrix::report {

struct Creator {
    std::string program;      // "quarrix-cli" or "quarrix"
    std::string commandLine;  // as typed; "" for the window
    // The settings the scan ran with, as name and value ("repair", "on").
    std::vector<std::pair<std::string, std::string>> settings;
};

struct Source {
    std::string imagePath;           // the device node or image file
    std::uint64_t imageSize = 0;     // bytes of the whole device or image
    int partition = 0;               // 0: the whole source
    std::uint64_t volumeOffset = 0;  // bytes before the scanned volume in the image
    std::uint64_t volumeSize = 0;
    std::string fileSystem;        // "" when not recognised
    std::int64_t startSector = 0;  // of block 1, in the volume
    std::int32_t sectorsPerBlock = 0;
    std::int64_t scanArea = 0;  // sectors
    std::int64_t blocks = 0;
    bool freeSpaceOnly = false;
};

struct Entry {
    std::string fileName;  // inside the destination folder
    std::int64_t sector = 0;
    std::uint64_t size = 0;
    std::vector<FileRun> runs;  // offsets in the volume
    std::string sha256, md5;
    // Hashes still being made; settle() takes them into sha256 and md5.
    std::shared_future<Digests> digests;
    std::int32_t width = 0, height = 0;
    bool repaired = false, gapCarved = false, reassembled = false;
    bool cutShort = false;
    bool damaged = false;
    // Made of what survives of a photo whose start was overwritten, with the header of the file
    // found at donorSector (-1: not an orphan).
    bool orphan = false;
    std::int64_t donorSector = -1;
    std::string kind = "jpeg";  // "jpeg", "raw", "heif", "video"
    bool partial = false;       // a container whose structure runs past the bytes found
    double durationSeconds = 0.0;
    std::optional<OriginalEntry> original;  // the card's directory entry for it, when it holds one

    void settle() {
        if (!digests.valid()) return;
        const Digests d = digests.get();
        sha256 = d.sha256;
        md5 = d.md5;
        digests = {};
    }
};

// The name of the file an orphan borrowed its header from, as a scan saves it.
std::string orphanDonorName(std::int64_t donorSector);

// An entry for a file of the given bytes, hashed here unless hash is false.
Entry entryFor(const FileRecord& file, const std::string& fileName, bool hash = true);
// The same, hashed on the queue's thread.
Entry entryFor(const FileRecord& file, const std::string& fileName, HashQueue& hashes);

class Report {
public:
    Report(Creator creator, Source source);

    void setStart(std::int64_t unixTime) { start_ = unixTime; }
    void setEnd(std::int64_t unixTime, bool cancelled) {
        end_ = unixTime;
        cancelled_ = cancelled;
    }
    // A file written; one of the same name written before is replaced.
    void add(Entry entry);
    // Gives each entry without a name the one lookup finds for its sector (the card's directories,
    // read once the scan is done).
    void nameFiles(const std::function<const OriginalEntry*(std::int64_t)>& lookup);
    const std::vector<Entry>& entries() const { return entries_; }
    const Source& source() const { return source_; }

    // Waits for the hashes still being made.
    void settle();
    // The document as text; entries not settled have no hashes yet.
    std::string xml() const;
    // Settles, then writes to path through a temporary file beside it. False with the reason in error.
    bool write(const std::string& path, std::string& error);
    // What write must never write onto (the source); null for none.
    void setGuard(const disk::WriteGuard* guard) { guard_ = guard; }

    // Takes over the files of the report already at path that this one does not name, when it is a
    // report of the same source; true also when there is no file at path. False with the reason when
    // the file there cannot be read as such a report: it is then left as it is.
    bool adopt(const std::string& path, std::string& error);

private:
    Creator creator_;
    Source source_;
    std::int64_t start_ = 0, end_ = 0;
    bool cancelled_ = false;
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;  // file name to its place in entries_
    void reindex();
    const disk::WriteGuard* guard_ = nullptr;
};

// Where a report for the folder goes: report.xml, whose files the report takes over when it is one of
// the same source; when the report.xml there belongs to another source or cannot be read, it is left
// alone and the first free report-N.xml is used, and note says so ("" otherwise).
std::string chooseReportPath(const std::string& folder, Report& report, std::string& note);

// A saved file's name in its report: its path inside folder (with the folders of an original path,
// "DCIM/100CANON/IMG_0001.JPG"), or its last component when it does not lie in folder.
std::string nameInFolder(const std::string& path, const std::string& folder);

// Seconds since 1970 as ISO 8601 in UTC ("2024-05-01T10:20:30Z"); "" for 0 (no time kept).
std::string isoTime(std::int64_t unixTime);

// Now, in seconds since 1970.
std::int64_t unixNow();

}  // namespace quarrix::report
