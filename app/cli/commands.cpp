#include "app/cli/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "app/cli/profiler.h"
#include "app/cli/whole_disk.h"
#include "disk/atomic_file.h"
#include "disk/boot_record.h"
#include "disk/filesystem_name.h"
#include "disk/folder_lock.h"
#include "disk/rescue_map.h"
#include "engine/jpeg/data_walk.h"
#include "engine/scan/candidate.h"
#include "engine/scan/card_cache.h"
#include "engine/scan/containers.h"
#include "engine/scan/drive_change.h"
#include "engine/scan/original_path.h"
#include "engine/scan/saving.h"
#include "engine/scan/scan_driver.h"
#include "override/override_view.h"
#include "override/vote.h"
#include "platform/heif_decoder.h"
#include "platform/jpeg_decoder.h"
#include "platform/mounts.h"
#include "platform/original_names.h"
#include "platform/posix_volume.h"
#include "platform/source.h"
#include "platform/source_guard.h"
#include "platform/throttled_volume.h"
#include "report/describe.h"
#include "report/report.h"

namespace quarrix::cli {

std::string shellWord(const std::string& w) {
    if (!w.empty() &&
        w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+=/.,:@%") ==
            std::string::npos)
        return w;
    std::string out = "'";
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

namespace {

using Clock = std::chrono::steady_clock;

void fail(const std::string& text) {
    std::fprintf(stderr, "quarrix-cli: error: %s\n", text.c_str());
}
void note(const std::string& text) {
    std::fprintf(stderr, "quarrix-cli: note: %s\n", text.c_str());
}

std::string sourceName(const SourceArg& a) {
    if (!a.label.empty()) return a.label;
    return a.partition > 0 ? a.path + " partition " + std::to_string(a.partition) : a.path;
}

// Everything one command needs: the state, the host, the decoder and the engine over them.
struct Session {
    ScanState s;
    CliHost host;
    platform::JpegDecoder jpeg;
    TimedDecoder timedDecoder{jpeg};
    platform::ContainerImageDecoders containerDecoders;
    Engine engine;
    // What no file written may touch; made when the source is opened.
    std::unique_ptr<platform::SourceGuard> guard;

    // The card's names are wanted for the report only: read once the scan is done, so that a
    // damaged directory tree never holds up the scan itself.
    bool namesAfterScan = false;

    explicit Session(const Settings& settings)
        : host(settings),
          engine{s, host, settings.profile ? static_cast<const PictureDecoder&>(timedDecoder) : jpeg} {
        engine.decoders = &containerDecoders;
        // Always told: the summary line counts the header walks; --profile also times the steps.
        engine.timer = &profile();
        host.attach(engine);
        // The settings dialog's defaults, as the window sets them at start-up.
        s.maxFileSize = 104857600;
        s.minResolution = settings.minResolution;
        s.gapCarving = settings.gapCarving;
    }
};

// The source, opened read-only; null after saying why it could not be.
std::unique_ptr<disk::Volume> openOrSay(const SourceArg& source) {
    std::string error;
    std::unique_ptr<disk::Volume> volume = platform::openSource(source.path, source.partition, error);
    if (!volume) fail(error.empty() ? "cannot open " + source.path : error);
    return volume;
}

// Opens the source, finds its geometry (the geometry options override it) and leaves it loaded.
// Returns 0, or the exit code to end with.
// A mapfile of this source (from an earlier scan or from GNU ddrescue): its unfinished areas are
// never read. A file that is not one is refused with the line that shows it.
bool readKnownBad(const std::string& file, const disk::Volume& volume, std::vector<disk::Area>& unfinished) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) {
        fail("--known-bad " + file + ": " + ec.message());
        return false;
    }
    // A mapfile of the largest card is a few megabytes; anything far larger is something else.
    if (size > (std::uintmax_t{256} << 20)) {
        fail("--known-bad " + file + ": too large for a mapfile");
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        fail("--known-bad " + file + ": cannot be read");
        return false;
    }
    std::string why;
    if (!disk::parseDdrescueMapfile(text, static_cast<std::int64_t>((volume.size() + 511) / 512),
                                    volume.offsetInSource(), unfinished, why)) {
        fail("--known-bad " + file + ": " + why);
        return false;
    }
    return true;
}

// The card imaged into the folder --cache-card names, with its mapfile; the volume handed back is the
// image, whose areas the card did not give are marked unread. Null after saying why not.
std::unique_ptr<disk::Volume> cacheTheCard(Session& x, std::unique_ptr<disk::Volume> card,
                                           const SourceArg& source, const Settings& settings, int& code) {
    x.s.driveHandle.attach(std::move(card));
    const std::string base = "quarrix-cache-" + std::filesystem::path(source.path).stem().string() +
                             (source.partition > 0 ? "-p" + std::to_string(source.partition) : "");
    const bool tty = ::isatty(STDERR_FILENO) == 1;
    int shown = -1;
    const CardCache c = cacheCard(x.s.driveHandle, settings.cacheCard, base, x.guard.get(),
                                  settings.commandLine, [&](std::uint64_t done, std::uint64_t total) {
                                      const int percent = total ? static_cast<int>(done * 100 / total) : 100;
                                      if (!tty || percent == shown) return;
                                      shown = percent;
                                      std::fprintf(stderr, "\r\033[Kcaching the card: %d %%", percent);
                                  });
    if (tty && shown >= 0) std::fputs("\r\033[K", stderr);
    const disk::FailureStats cost = x.s.driveHandle.failureStats();
    x.s.driveHandle.close();
    if (!c.ok) {
        fail("--cache-card: " + c.why);
        code = interrupted() ? cancelledExitCode() : kExitBadInput;
        return nullptr;
    }
    note("the card is cached in " + c.imagePath + " (mapfile " + c.mapfilePath + "): " +
         (cost.failingReads ? std::to_string(cost.failingReads) + " failing reads, " : std::string()) +
         "`quarrix-cli scan " + shellWord(c.imagePath) + " --known-bad " + shellWord(c.mapfilePath) +
         "` scans it again without the card");
    std::string error;
    std::unique_ptr<disk::Volume> image = platform::PosixVolume::open(c.imagePath, error);
    if (!image) {
        fail("--cache-card: " + error);
        code = kExitBadInput;
        return nullptr;
    }
    x.s.driveHandle.markUnfinishedOnAttach(c.unfinished);
    return image;
}

// Walks the card's directories for the names of its files (bounded in time and work, stopped by
// Ctrl-C) and hands them to the host. False when Ctrl-C stopped it.
bool readNames(Session& x, const Settings& settings) {
    platform::OriginalNames names = platform::readOriginalNames(x.s.driveHandle, x.s.fileSystem);
    if (!names.unreadableMessage.empty()) x.host.message(names.unreadableMessage, Icon::None);
    if ((settings.originalNames || names.cut) && !names.reason.empty())
        note("original names: " + names.reason +
             (settings.originalNames && names.entries.empty() ? "; files keep their sector names" : ""));
    x.host.setOriginalEntries(std::move(names.entries));
    return !x.host.cancelled();
}

// Ctrl-C (or SIGTERM) came before the scan read its first block: nothing was scanned, so no session
// is written (an earlier one stays as it was) and no report; what the stopped reads left unread is
// no fault of the card, and is not told as one.
int stoppedBeforeScan(Session& x) {
    x.host.dropMessages();
    note(
        "interrupted before the scan began: nothing was scanned, and nothing in the output folder was "
        "changed");
    return cancelledExitCode();
}

int openAndLoad(Session& x, const SourceArg& source, const Settings& settings, bool namesAfterScan = false) {
    std::unique_ptr<disk::Volume> volume = openOrSay(source);
    if (!volume) return kExitBadInput;
    if (settings.throttle > 0)
        volume = std::make_unique<platform::ThrottledVolume>(std::move(volume), settings.throttle * 1e6);
    if (settings.profile) volume = std::make_unique<TimedVolume>(std::move(volume));
    if (!settings.knownBadFile.empty()) {
        std::vector<disk::Area> unfinished;
        if (!readKnownBad(settings.knownBadFile, *volume, unfinished)) return kExitBadInput;
        x.s.driveHandle.markUnfinishedOnAttach(std::move(unfinished));
    }
    x.guard = std::make_unique<platform::SourceGuard>(source.path);
    x.s.writeGuard = x.guard.get();
    // Loading may vote for the geometry, which reads the card: Ctrl-C stops it, and stops the reads
    // of a failing card too.
    x.s.driveHandle.setThorough(settings.thorough);
    stopReadsOnInterrupt(&x.s.driveHandle.stopFlag());
    installInterruptHandler();
    if (!settings.cacheCard.empty()) {
        int code = 0;
        volume = cacheTheCard(x, std::move(volume), source, settings, code);
        if (!volume) return code;
    }
    x.host.holdMessages();
    loadVolume(x.engine, std::move(volume), sourceName(source));
    // A Ctrl-C during the vote stops it short: what it leaves unfound says nothing of the card.
    if (interrupted()) return stoppedBeforeScan(x);
    if (settings.geometryPlanned && x.host.overrideApplied())
        x.host.dropMessages();  // the whole disk's table is no file system, and was never meant to be one
    else
        x.host.releaseMessages(x.host.overrideApplied());
    if (!x.s.driveHandle.valid()) return kExitBadInput;
    // The names are only wanted for what is saved or told as JSON; a list of sectors needs none.
    // A volume of no file system this program knows is not probed for one: the probes read far into it.
    // Saving under the card's names and the JSON lines need them as each file is found; the report
    // only at its end.
    if ((!settings.list || settings.json) && !x.s.fileSystem.empty()) {
        if (namesAfterScan && !settings.originalNames && !settings.json) {
            x.namesAfterScan = !settings.noReport;  // nothing else wants them
        } else {
            readNames(x, settings);
            if (interrupted()) return stoppedBeforeScan(x);
        }
    }
    // A usable boot record does not call the override; the options then override what it found.
    if (settings.geometryGiven() && !x.host.overrideApplied() && !x.host.overrideFailed())
        showOverrideDialog(x.engine);
    if (x.host.overrideFailed()) {
        if (settings.geometryGiven())
            fail("the geometry options were refused (see above)");
        else
            fail("no usable scan geometry on " + sourceName(source) +
                 ": give it with --start-sector and --block-size (`quarrix-cli vote` suggests values)");
        return kExitBadInput;
    }
    // The free-space map belongs to the geometry of the boot record, not to one given by hand.
    if (x.host.overrideApplied()) x.host.setFreeSpaceAvailable(false);
    return 0;
}

// Where a file would be written into the source's own storage (its device, or the loop device an
// image is set up as): said, and true. Asked before anything is created.
bool landsOnSource(const std::string& path, const SourceArg& source) {
    std::string why;
    if (!platform::outputOnSourceDevice(path, source.path, why)) return false;
    fail("refusing to write recovered files onto the device they are recovered from (" + why +
         "): choose an output folder on another drive");
    return true;
}

// A file the user named (--report, --bad-sectors) that is the source itself, by any name or link, or
// lies on its device: said, and true.
bool fileIsSource(const std::string& option, const std::string& file, const SourceArg& source) {
    if (file.empty()) return false;
    const std::string why = platform::SourceGuard(source.path).refusal(file);
    if (why.empty()) return false;
    fail(option + " " + file + ": " + why);
    return true;
}

// Whether a file can be made in folder: one is made there and removed again, since permissions say
// little for root, a read-only mount or a pseudo file system such as /sys. False with why set.
bool canWriteInto(const std::string& folder, std::string& why) {
    const std::string dir = folder.empty() ? "." : folder;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string probe =
            dir + "/.quarrix-write-test-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            why = std::strerror(errno);
            return false;
        }
        const char byte = 0;
        const bool wrote = ::write(fd, &byte, 1) == 1;
        const int err = errno;
        ::close(fd);
        ::unlink(probe.c_str());
        if (!wrote) {
            why = std::strerror(err ? err : EIO);
            return false;
        }
        return true;
    }
    why = std::strerror(EEXIST);
    return false;
}

// The first file the session says was saved that is no longer in folder; "" when all are there.
std::string missingSavedFile(const ScanSession& session, const std::string& folder, const Host& host) {
    const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    for (const SessionEntry& f : session.files) {
        if (f.state != SessionEntry::State::Saved) continue;
        const std::string path =
            dir + recoveredFileName(f.sector) + "." + (f.extension.empty() ? "JPG" : f.extension);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) continue;
        // Saved under the card's own name (a name taken already got a " (2)" that is not looked for).
        const OriginalEntry* original = host.originalNames() ? host.originalEntry(f.sector) : nullptr;
        const std::string rel = original ? safeRelativePath(original->path) : "";
        if (!rel.empty() && ::stat((dir + rel).c_str(), &st) == 0) continue;
        return path;
    }
    return {};
}

// The folders a command made for its output, removed again (when still empty) if it ends before it
// ran: a run refused for its arguments or its source leaves nothing behind.
class MadeFolders {
public:
    void made(std::vector<std::filesystem::path> folders) { folders_ = std::move(folders); }
    void keep() { folders_.clear(); }
    ~MadeFolders() {
        std::error_code ec;
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) std::filesystem::remove(*it, ec);
    }

private:
    std::vector<std::filesystem::path> folders_;  // outermost first
};

// Creates the output folder when it is missing; it must end up a folder files can be written into.
// Nothing is created where it would land on the source. Asked before the source is read, so a
// folder that cannot take the files never costs a whole scan.
// what names the folder in messages ("output folder", "cache folder").
bool prepareOutput(const std::string& dir, const SourceArg& source, MadeFolders& made,
                   const std::string& what = "output folder") {
    if (landsOnSource(dir, source)) return false;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        std::vector<std::filesystem::path> missing;
        for (std::filesystem::path p = std::filesystem::absolute(dir, ec).lexically_normal();
             !p.empty() && !std::filesystem::exists(p, ec) && p != p.parent_path(); p = p.parent_path())
            missing.insert(missing.begin(), p);
        std::filesystem::create_directories(dir, ec);
        made.made(std::move(missing));
        if (ec) {
            fail("cannot create the " + what + " " + dir + ": " + ec.message());
            return false;
        }
    } else if (!std::filesystem::is_directory(dir, ec)) {
        fail((what == "output folder" ? std::string("the output ") : "the " + what + " ") + dir +
             " is not a folder");
        return false;
    }
    if (std::string why; !canWriteInto(dir, why)) {
        fail("cannot write into the " + what + " " + dir + ": " + why);
        return false;
    }
    return true;
}

// A file named by an option (--report, --bad-sectors) goes into a folder that must exist and take
// files; what is wrong is said, naming the option, before anything is read. what: the file's kind.
bool checkOptionFile(const std::string& option, const std::string& what, const std::string& file) {
    if (file.empty()) return true;
    std::error_code ec;
    const std::filesystem::path p(file);
    if (std::filesystem::is_directory(p, ec)) {
        fail(option + " " + file + ": is a folder; give the file to write the " + what + " to");
        return false;
    }
    // A device, a FIFO or a link: the file is written under a temporary name and renamed over it,
    // which would fail only once the scan is done (or replace a link the user meant to follow).
    if (!disk::isFreeOrRegular(file)) {
        fail(option + " " + file + ": is not a file; give the file to write the " + what + " to");
        return false;
    }
    const std::filesystem::path parent = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    if (!std::filesystem::is_directory(parent, ec)) {
        fail(option + " " + file + ": there is no folder " + parent.string());
        return false;
    }
    if (std::string why; !canWriteInto(parent.string(), why)) {
        fail(option + " " + file + ": cannot write into " + parent.string() + ": " + why);
        return false;
    }
    return true;
}

bool checkReportPath(const std::string& file) {
    return checkOptionFile("--report", "report", file);
}

// The output folder, for this run alone while it lasts; null after saying which run holds it.
std::unique_ptr<disk::FolderLock> lockOutput(const Settings& settings) {
    std::string why;
    std::unique_ptr<disk::FolderLock> lock = disk::FolderLock::take(
        settings.output, settings.commandLine.empty() ? "quarrix-cli" : settings.commandLine, why);
    if (!lock) fail(why);
    return lock;
}

// A path made comparable: absolute, with . and .. and the links of the part that exists resolved.
std::filesystem::path comparable(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
    return p;
}

// What the scan writes into its output folder under a name of its own at `name` (a file directly in
// it): a photo named after its sector (" 2147.JPG", " 2147 (2).JPG"), a photo being written
// (". 2147.JPG.<pid>-0.part") or the session and its temporary file.
bool scanNameInFolder(const std::string& name) {
    if (name == kSessionFileName || name.starts_with(std::string(kSessionFileName) + ".")) return true;
    const std::string_view rest = name.starts_with(". ")  ? std::string_view(name).substr(2)
                                  : name.starts_with(" ") ? std::string_view(name).substr(1)
                                                          : std::string_view();
    return !rest.empty() && rest[0] >= '0' && rest[0] <= '9';
}

// The kinds of file the scan saves, by the extensions a card's own names give them.
bool savedKindExtension(std::string ext) {
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char* const kinds[] = {".jpg", ".jpeg", ".jpe",  ".cr2",  ".cr3",  ".crw", ".nef",
                                        ".nrw", ".arw",  ".srf",  ".sr2",  ".dng",  ".orf", ".pef",
                                        ".rw2", ".raf",  ".heic", ".heif", ".avif", ".mp4", ".mov",
                                        ".3gp", ".m4v",  ".mts",  ".m2ts", ".thm"};
    return std::find(std::begin(kinds), std::end(kinds), ext) != std::end(kinds);
}

// The files named by --report and --bad-sectors must be none the run writes itself: a report written
// over a recovered photo loses the photo, one over the session the promised resume, and the two
// over each other one of them. Said, naming the option, before anything is read.
bool checkOwnFiles(const Settings& settings) {
    struct Named {
        const char* option;
        std::string file;
    };
    std::vector<Named> named;
    if (!settings.noReport && !settings.reportPath.empty())
        named.push_back({"--report", settings.reportPath});
    if (!settings.badSectorsFile.empty()) named.push_back({"--bad-sectors", settings.badSectorsFile});
    if (named.empty()) return true;
    const std::filesystem::path out =
        settings.output.empty() ? std::filesystem::path() : comparable(settings.output);
    // The default report goes into the output folder, as report.xml or the first free report-N.xml.
    const bool defaultReport =
        !settings.noReport && settings.reportPath.empty() && !settings.list && !out.empty();
    for (std::size_t i = 0; i < named.size(); ++i) {
        const std::filesystem::path p = comparable(named[i].file);
        const std::string option = std::string(named[i].option) + " " + named[i].file;
        for (std::size_t j = 0; j < i; ++j)
            if (comparable(named[j].file) == p) {
                fail(option + ": " + named[j].option + " names the same file; give each its own");
                return false;
            }
        if (out.empty()) continue;
        const std::string name = p.filename().string();
        if (p.parent_path() == out) {
            if (scanNameInFolder(name)) {
                fail(option + ": the scan writes \"" + name +
                     "\" in the output folder itself; choose another name");
                return false;
            }
            if (defaultReport &&
                (name == "report.xml" || (name.starts_with("report-") && name.ends_with(".xml")))) {
                fail(option +
                     ": the report goes there; choose another name, or name the report with --report");
                return false;
            }
        }
        // With the card's own names a photo may go anywhere inside the output folder.
        if (settings.originalNames && savedKindExtension(p.extension().string())) {
            const std::string rel = p.lexically_relative(out).string();
            if (!rel.empty() && !rel.starts_with("..")) {
                fail(option +
                     ": with --original-names a recovered file may be saved under that name; choose "
                     "another name or a file outside the output folder");
                return false;
            }
        }
    }
    return true;
}

// The scan's start-of-scan sizing, for a save that runs without a scan before it.
void takeFileSizeSettings(Session& x) {
    if (std::int32_t listed = maxFileSizeFromEntry(x.host.maxFileSizeEntry()); listed > 0)
        x.s.maxFileSize = listed;
    x.s.walkLimit = x.s.maxFileSize - 1024;
    if (x.s.gapCarving) x.s.maxFileSize = static_cast<std::int32_t>(roundHalfEven(x.s.maxFileSize * 2.5));
}

// The mapfile is written at the end; a path that cannot take it is said before anything is read.
bool checkMapfilePath(const std::string& file) {
    return checkOptionFile("--bad-sectors", "mapfile", file);
}

// After a scan or a save: writes the mapfile when one was asked for, and says how to get one when
// sectors could not be read. False when either leaves the run incomplete.
bool finishBadSectors(const ScanState& s, const Settings& settings) {
    const disk::BadSectorSet bad = s.driveHandle.badSectorsOfTheCard();
    bool ok = bad.empty();
    if (!settings.badSectorsFile.empty() && s.driveHandle.valid()) {
        const disk::Volume& v = *s.driveHandle.volume();
        const std::string map = disk::ddrescueMapfile(s.driveHandle.rescueMap(),
                                                      static_cast<std::int64_t>((v.size() + 511) / 512),
                                                      v.offsetInSource(), settings.commandLine);
        const disk::WriteOutcome o = disk::writeFileAtomically(
            settings.badSectorsFile, reinterpret_cast<const std::uint8_t*>(map.data()), map.size(), true,
            s.writeGuard);
        if (!o.ok) {
            fail("could not write the mapfile: " + o.why);
            ok = false;
        }
    } else if (!bad.empty()) {
        std::fprintf(stderr,
                     "quarrix-cli: note: --bad-sectors FILE writes them as a mapfile, to image the card "
                     "around them\n");
    }
    return ok;
}

std::string sectorList(const std::vector<std::int64_t>& sectors) {
    std::string out;
    for (std::int64_t v : sectors) out += (out.empty() ? "" : " ") + std::to_string(v);
    return out;
}

report::Source reportSource(Session& x, const SourceArg& a) {
    return report::describeSource(x.s, a.path, a.partition, platform::sourceSize(a.path),
                                  x.host.onlyFreeSpace());
}

report::Creator reportCreator(Session& x, const Settings& s) {
    report::Creator c;
    c.program = "quarrix-cli";
    c.commandLine = s.commandLine;
    c.settings = report::describeSettings(x.s, x.host);
    return c;
}

// The report of a command that saves files: started before it runs and written when it ends, also
// when it was cancelled, with what was saved until then.
class ReportRun {
public:
    // 0, or the exit code to end with (a --report file that cannot be added to).
    int open(Session& x, const report::Source& source, const Settings& settings) {
        if (settings.noReport) return 0;
        report_ = std::make_unique<report::Report>(reportCreator(x, settings), source);
        report_->setGuard(x.s.writeGuard);
        if (!settings.reportPath.empty()) {
            path_ = settings.reportPath;
            std::string why;
            if (!report_->adopt(path_, why)) {
                fail(why + ": choose another --report file, or --no-report");
                return kExitBadInput;
            }
        } else {
            std::string note;
            path_ = report::chooseReportPath(settings.output, *report_, note);
            if (!note.empty()) std::fprintf(stderr, "quarrix-cli: note: %s\n", note.c_str());
        }
        report_->setStart(report::unixNow());
        x.host.setReport(report_.get(), path_);
        return 0;
    }
    // The names the card's directories give, for the files the report holds without one.
    void nameFiles(const Host& host) {
        if (report_) report_->nameFiles([&](std::int64_t sector) { return host.originalEntry(sector); });
    }
    // False when the report could not be written (said on standard error).
    bool close(Session& x, bool cancelled) {
        if (!report_) return true;
        x.host.setReport(nullptr);
        report_->setEnd(report::unixNow(), cancelled);
        std::string error;
        if (!report_->write(path_, error)) {
            // A report written at an earlier checkpoint (or by an earlier run) still stands, whole:
            // it is not "no report", only not the last word.
            std::error_code ec;
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path_, ec)))
                fail("could not bring the report up to date: " + error + "; " + path_ +
                     " is left as it was last written, without the files saved since");
            else
                fail("no report: " + error);
            return false;
        }
        std::fprintf(stderr, "quarrix-cli: report: %s (%zu files)\n", path_.c_str(),
                     report_->entries().size());
        return true;
    }

private:
    std::unique_ptr<report::Report> report_;
    std::string path_;
};

}  // namespace

// One volume: a partition, a source without a table, or a stretch of a disk with its geometry given.
int scanOne(const SourceArg& source, const Settings& settings) {
    if (!settings.list && settings.output.empty()) {
        fail("scan needs --output DIR (or --list to only list the start sectors)");
        return kExitBadInput;
    }
    if (fileIsSource("--bad-sectors", settings.badSectorsFile, source) ||
        (!settings.noReport && fileIsSource("--report", settings.reportPath, source)) ||
        !checkOwnFiles(settings) || !checkMapfilePath(settings.badSectorsFile))
        return kExitBadInput;
    if (settings.resume && settings.output.empty()) {
        fail("--resume needs the --output DIR of the interrupted scan: its session file lies there");
        return kExitBadInput;
    }
    if (!settings.list && !settings.noReport && !checkReportPath(settings.reportPath)) return kExitBadInput;
    MadeFolders madeOutput;
    if (!settings.output.empty() && !prepareOutput(settings.output, source, madeOutput)) return kExitBadInput;
    // The cache folder is made as the output folder is, and removed again when the run is refused.
    MadeFolders madeCache;
    if (!settings.cacheCard.empty() && !prepareOutput(settings.cacheCard, source, madeCache, "cache folder"))
        return kExitBadInput;
    std::unique_ptr<disk::FolderLock> folderLock;
    if (!settings.output.empty() && !(folderLock = lockOutput(settings))) return kExitBadInput;
    Session x(settings);
    profile().enabled = profile().measure = settings.profile;
    if (int rc = openAndLoad(x, source, settings, true)) return rc;
    ScanState& s = x.s;
    if (settings.freeSpace && !x.host.freeSpaceAvailable()) {
        fail(x.host.overrideApplied() ? "--free-space cannot be combined with geometry options: the "
                                        "free-space map follows the file system's own geometry"
                                      : "--free-space: the file system's allocation data of " +
                                            sourceName(source) + " cannot be read");
        return kExitBadInput;
    }
    if (s.sectorsPerBlock <= 0 || s.scanArea <= 0 || fixedWholePart(s.blockCount - kFixedOne) < 1) {
        fail("nothing to scan on " + sourceName(source) + ": start sector " + std::to_string(s.startSector) +
             ", block size " + std::to_string(s.sectorsPerBlock) + ", scan area " +
             std::to_string(s.scanArea) + " sectors give " +
             std::to_string(std::max<std::int64_t>(0, fixedWholePart(s.blockCount - kFixedOne))) +
             " blocks to scan; give the geometry with --start-sector and --block-size (`quarrix-cli vote` "
             "suggests values)");
        return kExitBadInput;
    }

    // The session file: a scan with an output folder can be resumed after a crash, a power cut or Ctrl-C.
    std::optional<SessionRecorder> recorder;
    std::optional<ScanPosition> resumeAt;
    ReassemblyHold resumeHeld;
    const bool sessionFree = settings.output.empty() || disk::isFreeOrRegular(sessionPathIn(settings.output));
    if (!sessionFree && settings.resume) {
        fail("cannot resume: " + sessionPathIn(settings.output) + " is not a file");
        return kExitBadInput;
    }
    if (!sessionFree)
        note(sessionPathIn(settings.output) +
             " is not a file: it is left alone, and this scan keeps no session (it cannot be resumed)");
    if (!settings.output.empty() && sessionFree) {
        ScanSession now;
        std::string readError;
        now.source = identifySource(s.driveHandle, source.path, source.partition, readError);
        // Stopped reads give zeros: an identity of them would refuse the resume of this very card.
        if (interrupted()) return stoppedBeforeScan(x);
        if (!readError.empty()) x.host.message(readError, Icon::None);
        now.settings = sessionSettings(x.host, s);
        takeGeometry(now, s);
        const std::string path = sessionPathIn(settings.output);
        ScanSession earlier;
        std::string error;
        const SessionRead got = readSession(path, earlier, error, now.source.size);
        if (settings.resume) {
            if (got == SessionRead::Damaged) {
                fail("cannot resume: " + error + "; scan without --resume to start over");
                return kExitBadInput;
            }
            if (got == SessionRead::Missing) {
                note("no interrupted scan to resume in " + settings.output + ": scanning from the start");
            } else if (std::string why = sessionMismatch(earlier, now); !why.empty()) {
                fail("cannot resume the scan in " + settings.output + ": " + why +
                     "; scan without --resume (or into another folder) to start over");
                return kExitBadInput;
            } else if (std::string gone = missingSavedFile(earlier, settings.output, x.host); !gone.empty()) {
                // The session counts it as saved, so a resumed scan would never write it again.
                fail("cannot resume the scan in " + settings.output + ": " + gone +
                     ", saved before the interruption, is gone; scan without --resume to start over");
                return kExitBadInput;
            } else {
                resumeAt = earlier.reached;
                now.files = earlier.files;
                resumeHeld = earlier.held;
                // What the interrupted scan found bad is not asked for again.
                const auto sectors = static_cast<std::int64_t>(
                    (s.driveHandle.volume()->size() + kSectorSize - 1) / kSectorSize);
                s.driveHandle.restoreKnown(readSessionMap(path, sectors));
            }
        } else if (got != SessionRead::Missing) {
            note(settings.output +
                 " holds an interrupted scan; starting over (--resume continues it instead)");
            ::unlink(path.c_str());
            ::unlink(sessionMapPath(path).c_str());
        }
        removeLeftoverParts(settings.output);
        removeStaleSessionTemps(settings.output);
        recorder.emplace(path, std::move(now), std::chrono::milliseconds(settings.checkpointMs));
        x.host.setRecorder(&*recorder);
        if (resumeAt) {
            note("resuming at block " + std::to_string(fixedWholePart(resumeAt->blockIndex)) + " of " +
                 std::to_string(fixedWholePart(s.blockCount)) + " (sector " +
                 std::to_string(resumeAt->currentSector) + "), " + std::to_string(resumeAt->filesDetected) +
                 " files found before");
            x.host.takeEarlierFiles(recorder->session().files, settings.output);
        }
    }
    const std::int32_t savedBefore = static_cast<std::int32_t>(x.host.savedSectors().size());
    const std::int32_t failedBefore = static_cast<std::int32_t>(x.host.failedSectors().size());
    const report::Source described = reportSource(x, source);
    ReportRun report;
    if (!settings.list)
        if (int rc = report.open(x, described, settings)) return rc;
    x.host.setVolumeOffset(described.volumeOffset);

    const std::uint64_t blockBytes = static_cast<std::uint64_t>(s.sectorsPerBlock) * kSectorSize;
    x.host.setScanBytes(static_cast<std::uint64_t>(fromFixed(s.blockCount)) * blockBytes);
    madeOutput.keep();
    madeCache.keep();
    installInterruptHandler();
    x.host.startClock();
    const auto t0 = Clock::now();
    // The count is the run's: a disk's partitions are scanned one after another in this process.
    const std::int64_t walksBefore = profile().headerWalks;
    const Sector from = resumeAt ? resumeAt->currentSector : s.startSector;
    if (!scanDrive(x.engine, resumeAt ? &*resumeAt : nullptr, resumeAt ? &resumeHeld : nullptr)) {
        x.host.flush();
        fail("cannot resume the scan in " + settings.output +
             " (see above); scan without --resume to start over");
        return kExitBadInput;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    x.host.flush();
    // Stopped by Ctrl-C or SIGTERM; a signal that came once the scan had published everything leaves
    // it complete.
    const bool cancelled = s.stoppedAt.has_value();
    if (recorder) {
        // The session goes on from the block the scan stopped at: the files found in the blocks before
        // it are all published, those after it not one.
        if (cancelled) {
            if (recorder->writeNow(*s.stoppedAt, s))
                note("interrupted: the same command with --resume continues the scan from block " +
                     std::to_string(fixedWholePart(s.stoppedAt->blockIndex)));
            else
                fail(recorder->takeError() + ": the scan cannot be resumed");
        } else {
            recorder->remove();
        }
    }

    // Cancel moves blockIndex to the end; the sector reached says how far the scan really got.
    const std::int64_t blocks = std::max<std::int64_t>(0, (s.currentSector - from) / s.sectorsPerBlock);
    const double mb = static_cast<double>(blocks) * static_cast<double>(blockBytes) / 1e6;
    std::fprintf(
        stderr,
        "quarrix-cli: %s: %lld blocks of %d sectors from sector %lld, %lld candidates, %d files found, "
        "%d saved, %d failed, %.2f s, %.1f MB/s%s\n",
        sourceName(source).c_str(), static_cast<long long>(blocks), s.sectorsPerBlock,
        static_cast<long long>(from), static_cast<long long>(profile().headerWalks - walksBefore),
        s.filesDetected, s.filesSaved - s.filesAlreadyThere + savedBefore, s.saveFailures + failedBefore,
        seconds, seconds > 0 ? mb / seconds : 0.0, cancelled ? " (cancelled)" : "");
    if (s.smallPicturesSkipped > 0)
        note(std::to_string(s.smallPicturesSkipped) +
             (s.smallPicturesSkipped == 1 ? " smaller picture skipped; --min-resolution 0 keeps it"
                                          : " smaller pictures skipped; --min-resolution 0 keeps them"));
    if (!x.host.failedSectors().empty())
        fail("not written: the files at sectors " + sectorList(x.host.failedSectors()) +
             "; save them into another folder with `quarrix-cli save " + source.path + " " +
             sectorList(x.host.failedSectors()) + " --output DIR`");
    if (settings.profile) {
        std::fputs(profile().report(seconds).c_str(), stderr);
        std::fprintf(stderr, "  bytes copied: %llu\n", static_cast<unsigned long long>(s.bytesCopied));
    }
    const bool allRead = finishBadSectors(s, settings) && s.sectorsMissing == 0;
    if (x.namesAfterScan && !cancelled && readNames(x, settings)) report.nameFiles(x.host);
    const bool reported = report.close(x, cancelled);
    if (cancelled) return cancelledExitCode();
    return s.saveFailures + failedBefore > 0 || !allRead || !reported ? kExitIncomplete : kExitDone;
}

int runScan(const SourceArg& source, const Settings& settings) {
    if (!settings.list && settings.output.empty()) {
        fail("scan needs --output DIR (or --list to only list the start sectors)");
        return kExitBadInput;
    }
    // The geometry options describe one volume: with them a disk is scanned whole, as given.
    if (!source.partitionGiven && !settings.geometryGiven())
        if (std::optional<int> rc = scanWholeDisk(source, settings, scanOne)) return *rc;
    return scanOne(source, settings);
}

int runSave(const SourceArg& source, const std::vector<std::string>& given, const Settings& settings) {
    if (settings.output.empty()) {
        fail("save needs --output DIR");
        return kExitBadInput;
    }
    // "2051" is the JPEG at that sector, "2051.CR2" the container file there, as `scan --list` prints them.
    std::vector<std::string> sectors;
    std::vector<std::pair<std::int64_t, std::string>> seen;
    for (const std::string& t : given) {
        std::int64_t v = -1;
        std::string extension;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        const bool plain = ec == std::errc() && end == t.data() + t.size() && v >= 0;
        if (!plain && !parseContainerEntry(t, v, extension)) {
            fail("not a sector number: " +
                 (t.size() > 24 ? t.substr(0, 20) + "... (" + std::to_string(t.size()) + " characters)" : t));
            return kExitBadInput;
        }
        for (char& c : extension) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A sector given twice (or as 052224 and 52224) is one file: saved once, counted once.
        if (std::find(seen.begin(), seen.end(), std::pair{v, extension}) != seen.end()) continue;
        seen.emplace_back(v, extension);
        sectors.push_back(extension.empty() ? std::to_string(v) : containerEntryText(v, extension));
    }
    if (fileIsSource("--bad-sectors", settings.badSectorsFile, source) ||
        (!settings.noReport && fileIsSource("--report", settings.reportPath, source)) ||
        !checkOwnFiles(settings) || !checkMapfilePath(settings.badSectorsFile))
        return kExitBadInput;
    if (!settings.noReport && !checkReportPath(settings.reportPath)) return kExitBadInput;
    MadeFolders madeOutput;
    if (!prepareOutput(settings.output, source, madeOutput)) return kExitBadInput;
    const std::unique_ptr<disk::FolderLock> folderLock = lockOutput(settings);
    if (!folderLock) return kExitBadInput;
    Session x(settings);
    profile().enabled = profile().measure = settings.profile;
    if (int rc = openAndLoad(x, source, settings)) return rc;
    takeFileSizeSettings(x);
    ReportRun report;
    if (int rc = report.open(x, reportSource(x, source), settings)) return rc;
    // A file is saved only under the sector it starts at: a sector inside a photo, or between
    // photos, would otherwise save the next photo of its chunk under a name that is not its own (and
    // a run of sectors, copies of one photo). Deep scan names a file after the block its walk began
    // in, so with --deep any sector is walked.
    std::vector<bool> selected(sectors.size(), true);
    std::vector<std::uint8_t> head(kSectorSize);
    int rc = kExitDone;
    for (std::size_t i = 0; i < sectors.size() && !settings.deep; ++i) {
        if (!x.s.driveHandle.readAtSector(std::stoll(sectors[i]), head.data(), head.size()))
            fail(x.s.driveHandle.systemErrorText());
        Sector named = 0;
        std::string extension;
        if (parseContainerEntry(sectors[i], named, extension)) continue;  // checked as it is saved
        if (!beginsLikePhoto(head.data())) {
            fail("no JPEG starts at sector " + sectors[i] + ": nothing saved for it");
            selected[i] = false;
            rc = kExitIncomplete;
        }
    }
    if (rc != kExitDone)
        std::fprintf(stderr,
                     "quarrix-cli: note: give the start sectors as `scan --list` prints them (with --deep, "
                     "as `scan --deep --list` does)\n");
    madeOutput.keep();
    installInterruptHandler();
    saveSelected(x.engine, sectors, selected, !sectors.empty());
    x.host.flush();
    if (!report.close(x, x.host.cancelled())) rc = kExitIncomplete;
    const auto& outcomes = x.host.saveOutcomes();
    const auto& details = x.host.saveOutcomeDetails();
    std::size_t k = 0;
    for (std::size_t i = 0; i < sectors.size() && k < outcomes.size(); ++i) {
        if (!selected[i]) continue;
        const std::size_t o = k++;
        if (outcomes[o] == CliHost::Outcome::Written) {
            std::printf("%s\n", details[o].c_str());
        } else {
            Sector named = 0;
            std::string extension = "JPG";
            const bool container = parseContainerEntry(sectors[i], named, extension);
            const std::string name =
                x.s.destinationFolder + recoveredFileName(std::stoll(sectors[i])) + "." + extension;
            fail(outcomes[o] == CliHost::Outcome::NoFile
                     ? (container ? "no complete " + extension + " file starts at sector "
                                  : "no complete JPEG starts at sector ") +
                           sectors[i]
                     : "could not write " + name + ": " + details[o]);
            rc = kExitIncomplete;
        }
    }
    reportUnreadableSectors(x.engine);
    x.host.flush();
    if (!finishBadSectors(x.s, settings)) rc = kExitIncomplete;
    if (x.host.cancelled()) return cancelledExitCode();
    if (k < static_cast<std::size_t>(std::count(selected.begin(), selected.end(), true)))
        rc = kExitIncomplete;
    return rc;
}

int runSources(const std::vector<std::string>& images) {
    std::vector<platform::SourceInfo> infos;
    int rc = kExitDone;
    if (images.empty()) {
        infos = platform::listBlockDevices();
        if (infos.empty())
            std::printf("no readable block devices (reading them needs root or the disk group)\n");
    }
    for (const std::string& path : images) {
        platform::SourceInfo info;
        std::string error;
        if (platform::inspectSource(path, info, error)) {
            infos.push_back(info);
        } else {
            fail(error.empty() ? "cannot open " + path : error);
            rc = kExitBadInput;
        }
    }
    for (const platform::SourceInfo& i : infos) {
        std::printf("%s  %s  %s%s%s\n", i.path.c_str(), sizeText(i.size).c_str(), i.format.c_str(),
                    i.fsName.empty() ? "" : ("  " + i.fsName).c_str(),
                    i.partitionScheme.empty() ? "" : ("  " + i.partitionScheme + " partition table").c_str());
        for (const platform::SourcePartition& p : i.partitions) {
            std::printf("  --partition %d  offset %llu (sector %llu)  %s  %s%s%s\n", p.number,
                        static_cast<unsigned long long>(p.offset),
                        static_cast<unsigned long long>(p.offset / 512), sizeText(p.size).c_str(),
                        p.type.c_str(), p.fsName.empty() ? "" : ("  " + p.fsName).c_str(),
                        !p.problem.empty() ? ("  (" + p.problem + ")").c_str()
                        : p.sameAs != 0    ? ("  (its sectors are those of partition " +
                                           std::to_string(p.sameAs) + ": scanned once, as that one)")
                                              .c_str()
                        : !p.note.empty() ? ("  (" + p.note + ")").c_str()
                                          : "");
        }
    }
    return rc;
}

namespace {

// What `info` shows of one volume (a whole source, or one partition of it): its file system, the
// geometry the scan takes from it and its free-space map. Each line begins with indent.
int showVolumeInfo(const SourceArg& source, const std::string& indent, bool heading) {
    Settings settings;
    Session x(settings);
    std::unique_ptr<disk::Volume> volume = openOrSay(source);
    if (!volume) return kExitBadInput;
    const std::uint64_t size = volume->size();
    std::vector<std::uint8_t> boot(65536, 0);
    int err = 0;
    const std::int64_t got = volume->readAt(0, boot.data(), boot.size(), err);
    const std::string fs = got > 0 ? disk::fileSystemName(boot.data(), boot.size()) : "";
    x.host.holdMessages();
    loadVolume(x.engine, std::move(volume), sourceName(source));
    x.host.releaseMessages(x.host.overrideApplied());
    x.host.flush();
    const ScanState& s = x.s;
    const char* in = indent.c_str();
    if (heading) std::printf("%ssource: %s\n", in, sourceName(source).c_str());
    std::printf("%ssize: %llu bytes (%llu sectors)\n%sfile system: %s\n", in,
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(size / 512), in,
                fs.empty() ? "not recognised" : fs.c_str());
    if (x.host.overrideFailed() || s.blockCount <= 0 || s.sectorsPerBlock <= 0) {
        std::printf("%sgeometry: none found (give it to scan with --start-sector and --block-size)\n", in);
        return kExitDone;
    }
    // The blocks the scan visits: 1 to blockCount - 1, the last block of the area is never read.
    const std::int64_t visited = std::max<std::int64_t>(0, fixedWholePart(s.blockCount - kFixedOne));
    std::printf(
        "%sstart sector: %lld\n%sblock size: %d sectors (%d bytes)\n%sscan area: %lld sectors (%lld GB)\n"
        "%sblocks: %lld\n",
        in, static_cast<long long>(s.startSector), in, s.sectorsPerBlock, s.sectorsPerBlock * kSectorSize, in,
        static_cast<long long>(s.scanArea), static_cast<long long>(disk::gbFigure(s.scanArea)), in,
        static_cast<long long>(visited));
    if (!x.host.freeSpaceAvailable()) {
        std::printf("%sfree-space map: not available\n", in);
        return kExitDone;
    }
    const std::uint64_t blocks =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, fixedWholePart(s.blockCount)));
    std::uint64_t used = 0;
    for (std::uint64_t b = 0; b < blocks && b / 8 < s.freeBlockMap.size(); ++b)
        if ((s.freeBlockMap[b / 8] >> (b % 8)) & 1u) ++used;
    std::printf("%sfree-space map: available\n%sclusters in use: %llu\n%sclusters free: %llu\n", in, in,
                static_cast<unsigned long long>(used), in, static_cast<unsigned long long>(blocks - used));
    return kExitDone;
}

}  // namespace

int runInfo(const SourceArg& source) {
    // A whole disk is what `scan` takes it for: its table, and each partition as the scan of that
    // partition sees it. Sector 0 of a disk is only the table, no file system.
    platform::SourceInfo disk;
    std::string error;
    if (source.partitionGiven || !platform::inspectSource(source.path, disk, error) ||
        disk.partitionScheme.empty())
        return showVolumeInfo(source, "", true);
    std::printf("source: %s\nsize: %llu bytes (%llu sectors)\npartition table: %s\n",
                sourceName(source).c_str(), static_cast<unsigned long long>(disk.size),
                static_cast<unsigned long long>(disk.size / 512), disk.partitionScheme.c_str());
    int rc = kExitDone;
    for (const platform::SourcePartition& p : disk.partitions) {
        std::printf("partition %d: sector %llu, %llu sectors, %s\n", p.number,
                    static_cast<unsigned long long>(p.offset / 512),
                    static_cast<unsigned long long>(p.size / 512), p.type.c_str());
        if (!p.problem.empty()) {
            std::printf("  not scanned: %s\n", p.problem.c_str());
            continue;
        }
        if (p.sameAs != 0) {
            std::printf("  not scanned: its sectors are those of partition %d\n", p.sameAs);
            continue;
        }
        if (!p.note.empty()) std::printf("  note: %s\n", p.note.c_str());
        SourceArg part = source;
        part.partition = p.number;
        part.partitionGiven = true;
        rc = std::max(rc, showVolumeInfo(part, "  ", false));
    }
    const platform::PartitionTable table{disk.partitionScheme, disk.partitions};
    // The same lower bound as the scan's: a smaller gap holds no photo it keeps.
    for (const platform::SectorSpan& span : platform::spaceOutsidePartitions(table, disk.size, 128))
        std::printf(
            "outside the partitions: sectors %llu to %llu (scan looks there for photos with a voted "
            "geometry)\n",
            static_cast<unsigned long long>(span.first), static_cast<unsigned long long>(span.end - 1));
    return rc;
}

int runVote(const SourceArg& source) {
    Settings settings;
    settings.voteGeometry = false;  // the vote below is the one to show
    Session x(settings);
    std::unique_ptr<disk::Volume> volume = openOrSay(source);
    if (!volume) return kExitBadInput;
    const std::uint64_t size = volume->size();
    loadVolume(x.engine, std::move(volume), sourceName(source));
    ScanState& s = x.s;
    // The vote covers the scan area; a source without a usable boot record is voted over whole.
    if (s.scanArea <= 0) s.scanArea = static_cast<std::int64_t>(size / kSectorSize);
    OverrideFields view;
    view.startText = std::to_string(s.startSector);
    view.blockSizeEntry = blockSizeEntryFor(s.sectorsPerBlock);
    installInterruptHandler();
    x.host.attach(x.engine);
    getblocksize(s, x.host, view);
    x.host.flush();
    std::string votes = view.votesText;
    std::string lines;
    for (char c : votes)
        if (c != '\r') lines += c;
    std::fputs(lines.c_str(), stdout);
    if (!lines.empty() && lines.back() != '\n') std::putchar('\n');
    // Each line ends with its count; with none at all there is no block size to suggest.
    long long cast = 0;
    for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::size_t blank = lines.rfind(' ', end);
        if (blank != std::string::npos && blank >= at) cast += std::atoll(lines.c_str() + blank + 1);
    }
    if (x.host.cancelled()) return cancelledExitCode();
    if (cast == 0) {
        fail("no votes: fewer than two photo starts were found on " + sourceName(source) +
             ", so there is no block size or start sector to suggest");
        return kExitIncomplete;
    }
    std::printf("start sector: %s\nblock size: %d sectors\n", view.startText.c_str(), s.sectorsPerBlock);
    return kExitDone;
}

}  // namespace quarrix::cli
