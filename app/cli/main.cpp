// quarrix-cli: the carving engine without the window.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "app/cli/commands.h"
#include "engine/jpeg/data_walk.h"
#include "engine/scan/scan_driver.h"
#include "override/vote.h"

using namespace quarrix;
using namespace quarrix::cli;

namespace {

// "6MB", "6 MB" or "6mb" as the settings list shows it ("6 MB"); "" when it is not in the list.
std::string maxFileSizeEntry(const std::string& text) {
    std::string digits, unit;
    for (char c : text) {
        if (c == ' ') continue;
        if (std::isdigit(static_cast<unsigned char>(c)) && unit.empty())
            digits += c;
        else
            unit += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string entry = digits + " MB";
    return unit == "MB" && maxFileSizeFromEntry(entry) > 0 ? entry : "";
}

// A plain decimal number: "nan" and "inf" are no entropy.
bool parseNumber(const std::string& t, double& v) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size() && std::isfinite(v);
}

// The settings dialog's two windows: the first cluster of a camera photo measures up to about 7.97 bits
// a byte, so both reach the top of the scale.
const std::string kDefaultEntropy = "1.0:8.0";
const std::string kDeepEntropy = "7.0:8.0";

// An argument as an error message may quote it: a number of 300 digits is cut to its first ones.
std::string quoted(const std::string& text) {
    std::string out;
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        run = digit ? run + 1 : 0;
        if (run <= 20) {
            out += text[i];
        } else if (run == 21) {
            std::size_t more = i;
            while (more < text.size() && std::isdigit(static_cast<unsigned char>(text[more]))) ++more;
            out += "... (" + std::to_string(more - i + 20) + " digits)";
        }
    }
    return out;
}

void badArgument(const std::string& text) {
    std::fprintf(stderr, "quarrix-cli: error: %s\n", text.c_str());
}

// A count of sectors as typed. Sector numbers become byte offsets, so no drive has more sectors than
// one can hold; false after a message.
bool parseSectors(const std::string& option, const std::string& text, std::optional<std::int64_t>& out) {
    constexpr std::int64_t kMostSectors = std::numeric_limits<std::int64_t>::max() / 512;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && end == text.data() + text.size() && v >= kMostSectors)) {
        badArgument(option + " " + quoted(text) + ": more sectors than any drive has");
        return false;
    }
    if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
        badArgument(option + " " + quoted(text) + ": give a number of sectors, 0 or more");
        return false;
    }
    out = v;
    return true;
}

// Checks the option texts and turns them into the settings the engine reads. False after a message.
bool finishSettings(Settings& s, const std::string& maxSize, int minResolution, const std::string& entropy,
                    bool list) {
    s.list = list;
    s.maxFileSize = maxFileSizeEntry(maxSize);
    if (s.maxFileSize.empty()) {
        badArgument("--max-file-size " + maxSize +
                    ": choose one of 2MB 3MB 4MB 5MB 6MB 8MB 10MB 12MB 20MB 40MB 60MB 80MB 100MB");
        return false;
    }
    static const int kResolutions[] = {0, 640, 1024, 1280, 1600, 2048, 3008, 4920};
    if (std::find(std::begin(kResolutions), std::end(kResolutions), minResolution) ==
        std::end(kResolutions)) {
        badArgument("--min-resolution " + std::to_string(minResolution) +
                    ": choose one of 0 (no limit) 640 1024 1280 1600 2048 3008 4920");
        return false;
    }
    s.minResolution = minResolution;
    const auto colon = entropy.find(':');
    double lo = 0, hi = 0;
    if (colon == std::string::npos || !parseNumber(entropy.substr(0, colon), lo) ||
        !parseNumber(entropy.substr(colon + 1), hi) || lo < 0 || hi > 8 || lo > hi) {
        badArgument("--entropy " + entropy +
                    ": give LOW:HIGH in bits per byte, 0 <= LOW <= HIGH <= 8 (default " + kDefaultEntropy +
                    ")");
        return false;
    }
    s.entropyLow = entropy.substr(0, colon);
    s.entropyHigh = entropy.substr(colon + 1);
    if (s.blockSize && blockSizeEntryFor(*s.blockSize) < 0) {
        badArgument("--block-size " + std::to_string(*s.blockSize) +
                    ": choose one of 1 2 4 8 16 32 64 128 256 (sectors)");
        return false;
    }
    if (s.scanArea && *s.scanArea <= 0) {
        badArgument("--scan-area must be a number of sectors above 0");
        return false;
    }
    return true;
}

// "jpg,raw,heic,video" to the kinds' bits; the names a user is likely to type for each are taken too.
bool parseTypes(const std::string& list, unsigned& kinds) {
    static const std::pair<const char*, unsigned> kNames[] = {
        {"jpg", kKindJpeg},  {"jpeg", kKindJpeg}, {"raw", kKindRaw},     {"heic", kKindHeif},
        {"heif", kKindHeif}, {"avif", kKindHeif}, {"video", kKindVideo}, {"all", kAllKinds},
    };
    kinds = 0;
    std::size_t at = 0;
    while (at <= list.size()) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        std::string word = list.substr(at, comma - at);
        for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto it = std::find_if(std::begin(kNames), std::end(kNames),
                                     [&](const auto& n) { return word == n.first; });
        if (it == std::end(kNames)) {
            badArgument("--types " + list + ": \"" + word +
                        "\" is none of jpg, raw, heic, video (comma-separated)");
            return false;
        }
        kinds |= it->second;
        at = comma + 1;
    }
    return kinds != 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Quarrix recovers photos from camera cards, disk images and drives by carving JPEGs out of the raw "
        "volume."};
    app.set_version_flag("--version", std::string("quarrix-cli ") + QUARRIX_VERSION);
    app.require_subcommand(1);

    Settings settings;
    SourceArg source;
    std::string maxSize = "100MB", entropy;
    int minResolution = 640;
    bool list = false, noSkipCorrupt = false, reassembleFlag = false, noReassemble = false, noOrphans = false;
    std::string startSector, scanArea, types;
    std::int32_t blockSize = 0;
    std::vector<std::string> sectors, images;

    auto addSource = [&](CLI::App* c) {
        c->add_option("SOURCE", source.path,
                      "block device, partition, or image file (raw, split raw, E01, VMDK, VHD, AFF)")
            ->required();
        c->add_option("--partition", source.partition,
                      "partition N as `sources` numbers it (0: the whole source)")
            ->check(CLI::Range(0, 100000));
    };
    auto addSettings = [&](CLI::App* c) {
        c->add_option("--output,-o", settings.output, "folder to write the recovered files into");
        c->add_option("--bad-sectors", settings.badSectorsFile,
                      "write the sectors that could not be read to FILE, as a GNU ddrescue mapfile")
            ->type_name("FILE");
        c->add_option("--known-bad", settings.knownBadFile,
                      "a GNU ddrescue mapfile of this source (from ddrescue or --bad-sectors): its "
                      "unfinished areas are never read")
            ->type_name("FILE");
        c->add_flag(
            "--thorough", settings.thorough,
            "on a failing card, try every sector that failed one by one, not only those a photo needs");
        c->add_flag("--deep", settings.deep,
                    "deep scan: try every block past the last file, not only JPEG starts");
        c->add_flag("--repair", settings.repair,
                    "attempt file repair (invalid markers, filler runs, directory blocks)");
        c->add_flag("--no-skip-corrupt", noSkipCorrupt, "keep files whose data looks corrupt");
        c->add_flag("--gap-carving", settings.gapCarving,
                    "skip foreign JPEGs found inside a file (simple gap carving)");
        c->add_flag("--ignore-eoi", settings.ignoreEoi, "do not end a file at its end-of-image marker");
        // On by default; --reassemble stays accepted, so scripts written for it keep working.
        c->add_flag("--reassemble", reassembleFlag, "fragment reassembly (the default)");
        c->add_flag("--no-reassemble", noReassemble,
                    "no fragment reassembly: photos stored in pieces are not put back together by decoding "
                    "them (faster)");
        c->add_flag(
            "--no-orphans", noOrphans,
            "do not bring back photos whose start was overwritten (their surviving data decoded with a "
            "header borrowed from a photo of the same card, the lost upper part grey)");
        c->add_flag(
            "--as-found", settings.asFound,
            "save each photo found in one piece exactly as it lies on the source, from its start to its "
            "end marker (hashes match the original); photos repaired or put together are saved rebuilt");
        c->add_option(
             "--types", types,
             "the kinds of file to look for, comma-separated: jpg, raw (CR2, NEF, ARW, DNG, ORF, PEF, RW2, "
             "CR3 ...), heic (HEIC, HEIF, AVIF), video (MP4, MOV, 3GP, MTS) (default: all of them)")
            ->type_name("LIST");
        c->add_flag(
            "--original-names", settings.originalNames,
            "save each file under the path the card's directories still give it (DCIM/100CANON/IMG_0001.JPG; "
            "a deleted FAT name begins with _), not under its start sector; files without one keep the "
            "sector name");
        c->add_option("--max-file-size", maxSize,
                      "largest file to recover: 2MB ... 100MB (default 100MB); a photo that reaches it is "
                      "saved cut short, and said");
        c->add_option("--min-resolution", minResolution,
                      "smallest photo kept, by its longer side in pixels: a JPEG whose width and height are "
                      "both below it "
                      "is skipped (and counted at the end): 0 640 1024 1280 1600 2048 3008 4920 (default "
                      "640, which keeps "
                      "640 x 480)");
        c->add_option("--entropy", entropy,
                      "entropy window LOW:HIGH of the blocks tested (default " + kDefaultEntropy + ", " +
                          kDeepEntropy + " with --deep)");
        c->add_option("--start-sector", startSector, "override: sector at which block 1 begins")
            ->type_name("SECTOR");
        c->add_option("--block-size", blockSize, "override: block (cluster) size in sectors, 1 ... 256");
        c->add_option("--scan-area", scanArea,
                      "override: sectors of the scan area (default: the whole volume)")
            ->type_name("SECTORS");
        c->add_flag("--profile", settings.profile, "print where the time went")->group("");
        c->add_option(
            "--report", settings.reportPath,
            "write the DFXML report of the files saved here (default: report.xml in the output folder)");
        c->add_flag("--no-report", settings.noReport, "write no report");
        c->add_option("--throttle", settings.throttle, "read the source at no more than this many MB/s")
            ->check(CLI::Range(0.0, 1e6))
            ->group("");
    };

    CLI::App* scan = app.add_subcommand("scan", "scan a source and save (or --list) the photos found");
    addSource(scan);
    addSettings(scan);
    scan->add_option(
            "--cache-card", settings.cacheCard,
            "image the card into DIR first (one read, its bad areas never again) and scan the image; "
            "the image and its mapfile are kept there")
        ->type_name("DIR");
    scan->add_flag("--list", list, "list the start sectors of the files found instead of saving them");
    scan->add_flag("--free-space", settings.freeSpace, "only scan blocks the file system counts as free");
    scan->add_flag("--json", settings.json,
                   "print one JSON object per file found on standard output (sector, name, size, dimensions, "
                   "byte runs, and the path and hashes of a saved file), and nothing else");
    scan->add_option(
            "--threads", settings.threads,
            "threads for the render checks (default: every core; 1: one file at a time on one thread)")
        ->check(CLI::Range(1u, 4096u));
    scan->add_flag(
        "--resume", settings.resume,
        "continue the interrupted scan whose session file (quarrix.session) lies in the --output folder");
    scan->add_option("--checkpoint-ms", settings.checkpointMs, "write the session file at most this often")
        ->check(CLI::Range(0, 86400000))
        ->group("");

    CLI::App* save =
        app.add_subcommand("save", "re-read, re-walk and save the files at the given start sectors");
    addSource(save);
    addSettings(save);
    save->add_option("SECTOR", sectors, "start sectors as `scan --list` prints them")->required();

    CLI::App* sources =
        app.add_subcommand("sources", "list the drives and partitions (or those of the given images)");
    sources->add_option("IMAGE", images, "image files to describe instead of the block devices");

    CLI::App* info =
        app.add_subcommand("info", "show the file system, scan geometry and free space of a source");
    addSource(info);
    CLI::App* vote =
        app.add_subcommand("vote", "find block size and start sector from the spacing of photo starts");
    addSource(vote);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "quarrix-cli: error: %s\nRun with --help for more information.\n",
                     quoted(e.what()).c_str());
        return kExitBadInput;
    }

    if (scan->parsed() || save->parsed()) {
        CLI::App* c = scan->parsed() ? scan : save;
        source.partitionGiven = c->count("--partition") > 0;
        for (int i = 0; i < argc; ++i) settings.commandLine += (i ? " " : "") + shellWord(argv[i]);
        settings.skipCorrupt = !noSkipCorrupt;
        if (reassembleFlag && noReassemble) {
            badArgument("--reassemble and --no-reassemble exclude each other");
            return kExitBadInput;
        }
        settings.reassemble = !noReassemble;
        settings.orphans = !noOrphans;
        if (c->count("--start-sector") && !parseSectors("--start-sector", startSector, settings.startSector))
            return kExitBadInput;
        if (c->count("--block-size")) settings.blockSize = blockSize;
        if (c->count("--types") && !parseTypes(types, settings.fileKinds)) return kExitBadInput;
        if (c->count("--scan-area") && !parseSectors("--scan-area", scanArea, settings.scanArea))
            return kExitBadInput;
        // As the settings dialog does when Deep Scan is ticked, deep scan takes its own window.
        if (!c->count("--entropy")) entropy = settings.deep ? kDeepEntropy : kDefaultEntropy;
        if (!finishSettings(settings, maxSize, minResolution, entropy, list)) return kExitBadInput;
        if (list && (c->count("--report") || settings.noReport)) {
            badArgument("--report and --no-report go with saving; --list saves nothing");
            return kExitBadInput;
        }
        if (c->count("--report") && settings.noReport) {
            badArgument("--report and --no-report exclude each other");
            return kExitBadInput;
        }
        return scan->parsed() ? runScan(source, settings) : runSave(source, sectors, settings);
    }
    if (sources->parsed()) return runSources(images);
    if (info->parsed()) {
        source.partitionGiven = info->count("--partition") > 0;
        return runInfo(source);
    }
    if (vote->parsed()) return runVote(source);
    return kExitBadInput;
}
