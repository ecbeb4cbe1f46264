#include "app/cli/whole_disk.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "engine/context.h"
#include "engine/scan/scan_session.h"
#include "override/vote.h"
#include "platform/heif_decoder.h"
#include "platform/jpeg_decoder.h"
#include "platform/source.h"

namespace quarrix::cli {

std::string sizeText(std::uint64_t bytes) {
    char buf[64];
    const double b = static_cast<double>(bytes);
    if (b >= 1e9)
        std::snprintf(buf, sizeof buf, "%.1f GB", b / 1e9);
    else if (b >= 1e6)
        std::snprintf(buf, sizeof buf, "%.1f MB", b / 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.0f kB", b / 1e3);
    return buf;
}

namespace {

// Less than 64 KiB outside the partitions holds no photo of the smallest size the scan keeps; the
// tables' own alignment gaps are usually 1 MiB, and those are looked at.
constexpr std::uint64_t kOutsideMinSectors = 128;

void note(const std::string& text) {
    std::fprintf(stderr, "quarrix-cli: note: %s\n", text.c_str());
}

struct Part {
    SourceArg source;
    Settings settings;
    std::string what;    // "partition 1 (FAT32, 209.7 MB)"
    std::string folder;  // its folder inside --output when there are several parts
};

// FILE.xml as FILE-partition-1.xml: several parts must not write one report or mapfile over another.
std::string pathFor(const std::string& path, const std::string& folder) {
    if (path.empty()) return path;
    const std::filesystem::path p(path);
    return (p.parent_path() / (p.stem().string() + "-" + folder + p.extension().string())).string();
}

std::string partitionText(const platform::SourcePartition& p) {
    return "partition " + std::to_string(p.number) + " (" +
           (p.fsName.empty() ? p.type + ", no file system recognised" : p.fsName) + ", " + sizeText(p.size) +
           ")";
}

// The stretches outside the partitions that hold a photo start, each with the geometry its own vote
// gives. False when Ctrl-C stopped the vote.
bool outsideParts(const SourceArg& source, const Settings& settings, const platform::SourceInfo& info,
                  std::vector<Part>& parts, std::uint64_t& empty) {
    const platform::PartitionTable table{info.partitionScheme, info.partitions};
    const std::vector<platform::SectorSpan> spans =
        platform::spaceOutsidePartitions(table, info.size, kOutsideMinSectors);
    if (spans.empty()) return true;
    std::string error;
    std::unique_ptr<disk::Volume> whole = platform::openSource(source.path, 0, error);
    if (!whole) return true;  // the partitions' own scans say why
    ScanState s;
    CliHost host(settings);
    platform::JpegDecoder jpeg;
    platform::ContainerImageDecoders containerDecoders;
    Engine engine{s, host, jpeg};
    engine.decoders = &containerDecoders;
    host.attach(engine);
    s.driveHandle.attach(std::move(whole));
    const auto diskSectors = static_cast<Sector>(info.size / kSectorSize);
    installInterruptHandler();
    for (const platform::SectorSpan& span : spans) {
        const auto first = static_cast<Sector>(span.first), end = static_cast<Sector>(span.end);
        s.scanArea = end;  // where Stop moves the vote's counter past
        const RangeVote vote = voteOverRange(s, host, first, end);
        if (host.cancelled()) return false;
        if (vote.hits == 0) {
            empty += span.count();
            continue;
        }
        const VotedGeometry g = votedGeometry(vote, first);
        Part p;
        p.source = source;
        p.source.partition = 0;
        p.source.partitionGiven = true;
        const std::string range = "sectors " + std::to_string(first) + " to " + std::to_string(end - 1);
        p.source.label = source.path + " " + range;
        p.settings = settings;
        p.settings.startSector = g.startSector;
        p.settings.blockSize = g.sectorsPerBlock;
        // The scan never visits the last block of its area: one block more lets a photo start there.
        p.settings.scanArea = std::min<Sector>(end + g.sectorsPerBlock, diskSectors);
        p.settings.geometryPlanned = true;
        p.settings.freeSpace = false;  // no file system counts these sectors: all of them are free
        p.settings.jsonPartition = 0;
        p.what = range + " outside the partitions, " + votedGeometryText(g);
        p.folder = "unpartitioned-" + std::to_string(first) + "-" + std::to_string(end - 1);
        parts.push_back(std::move(p));
    }
    return true;
}

}  // namespace

std::optional<int> scanWholeDisk(const SourceArg& source, const Settings& settings, ScanOne scanOne) {
    platform::SourceInfo info;
    std::string error;
    if (!platform::inspectSource(source.path, info, error) || info.partitionScheme.empty())
        return std::nullopt;

    std::vector<Part> parts;
    std::vector<const platform::SourcePartition*> repeats;  // entries whose sectors another one covers
    for (const platform::SourcePartition& p : info.partitions) {
        if (!p.problem.empty()) {
            note(source.path + ": " + p.problem + ": not scanned");
            continue;
        }
        if (p.sameAs != 0) {
            repeats.push_back(&p);
            continue;
        }
        if (!p.note.empty()) note(source.path + ": " + p.note);
        Part part;
        part.source = source;
        part.source.partition = p.number;
        part.source.partitionGiven = true;
        part.settings = settings;
        part.settings.jsonPartition = p.number;
        part.what = partitionText(p);
        part.folder = "partition-" + std::to_string(p.number);
        parts.push_back(std::move(part));
    }
    if (!repeats.empty()) {
        // One line for them all: a table of 128 copies of one entry is not 127 lines of news.
        std::string which;
        for (std::size_t i = 0; i < repeats.size() && i < 3; ++i)
            which += (i == 0 ? "" : ", ") + std::to_string(repeats[i]->number) + " (in partition " +
                     std::to_string(repeats[i]->sameAs) + ")";
        if (repeats.size() > 3) which += " and " + std::to_string(repeats.size() - 3) + " more";
        note(source.path + ": " + std::to_string(repeats.size()) + " partition " +
             (repeats.size() == 1 ? "entry names" : "entries name") +
             " sectors that another partition holds: " + which +
             "; each stretch of the disk is scanned once");
    }
    std::uint64_t empty = 0;  // sectors outside the partitions without a photo start
    if (!outsideParts(source, settings, info, parts, empty)) return cancelledExitCode();
    if (parts.empty()) return std::nullopt;

    const bool several = parts.size() > 1;
    std::string plan;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        plan += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i].what;
        if (several && !settings.output.empty()) plan += " into " + parts[i].folder + "/";
    }
    note(source.path + " holds " + (info.partitionScheme == "GPT" ? "a GPT" : "an MBR") +
         " partition table; scanning " + plan +
         (several && !settings.output.empty() ? " of " + settings.output : ""));
    if (empty > 0)
        note("no photo starts in the " + std::to_string(empty) +
             " sectors outside the partitions: not scanned");

    // A resumed disk: parts are scanned in turn, so each part before the last one begun (the last
    // with a folder) was scanned to its end. That one resumes from its session, or starts over.
    std::size_t lastBegun = 0;
    if (settings.resume && several && !settings.output.empty())
        for (std::size_t i = 0; i < parts.size(); ++i)
            if (std::filesystem::is_directory(std::filesystem::path(settings.output) / parts[i].folder))
                lastBegun = i;

    int worst = kExitDone;
    for (Part& p : parts) {
        if (several) {
            if (!settings.output.empty())
                p.settings.output = (std::filesystem::path(settings.output) / p.folder).string();
            p.settings.reportPath = pathFor(settings.reportPath, p.folder);
            p.settings.badSectorsFile = pathFor(settings.badSectorsFile, p.folder);
            const auto at = static_cast<std::size_t>(&p - parts.data());
            if (at > lastBegun)
                p.settings.resume = false;  // never begun: nothing to resume, and no need to say so
            if (at < lastBegun && !std::filesystem::exists(sessionPathIn(p.settings.output))) {
                note(p.what + " was scanned to its end before: not scanned again");
                continue;
            }
            if (settings.list && !settings.json) {
                std::printf("%s:\n", p.folder.c_str());
                std::fflush(stdout);
            }
        }
        const int rc = scanOne(p.source, p.settings);
        if (rc > kExitBadInput) return rc;  // cancelled: the parts after it are left alone
        worst = std::max(worst, rc);
    }
    return worst;
}

}  // namespace quarrix::cli
