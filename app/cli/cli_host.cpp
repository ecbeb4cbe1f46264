#include "app/cli/cli_host.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include "engine/scan/containers.h"
#include "engine/scan/saving.h"
#include "engine/scan/scan_driver.h"
#include "override/override_model.h"
#include "override/override_view.h"
#include "override/vote.h"
#include "report/json.h"

namespace quarrix::cli {

namespace {

volatile std::sig_atomic_t gInterrupted = 0;
volatile std::sig_atomic_t gRepeated = 0;

std::atomic<bool>* gStopReads = nullptr;

// The first signal cancels and stops reads of a failing card after the request in flight; the
// program then writes the files in progress, the report and the session before it ends. A second one
// must not cut that short, or it would leave a report that says the scan is still running: it is only
// answered, once.
extern "C" void onInterrupt(int sig) {
    if (std::atomic<bool>* stop = gStopReads) stop->store(true);
    if (gInterrupted == 0) {
        gInterrupted = sig;
        return;
    }
    if (gRepeated != 0) return;
    gRepeated = 1;
    static const char kNote[] =
        "\nquarrix-cli: note: already stopping: the report and the session are written first, then it ends\n";
    // write(2) is safe in a signal handler; what it returns changes nothing here.
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kNote, sizeof kNote - 1);
}

constexpr const char* kClearLine = "\r\033[K";

constexpr const char* kGiveGeometry =
    "give the geometry with --start-sector and --block-size (`quarrix-cli vote` suggests values)";

// The engine's texts that speak of the window's buttons, as the command line says them.
std::string commandLineWording(const std::string& text) {
    if (text == "I can not scan this drive. Use Override to set scan parameters.")
        return std::string("this source cannot be scanned with the geometry it has: ") + kGiveGeometry;
    if (text == "I can not determine the file system type. You need to set values manually using 'Override'.")
        return std::string("the file system is not recognised: ") + kGiveGeometry;
    const std::string parsing = "Error parsing ",
                      tail = " boot record. Use Overrides to determine parameters.";
    if (text.size() > parsing.size() + tail.size() && text.rfind(parsing, 0) == 0 &&
        text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
        return "the " + text.substr(parsing.size(), text.size() - parsing.size() - tail.size()) +
               " boot record cannot be used: " + kGiveGeometry;
    const std::string pressOk = " Please correct it and press OK again.";
    if (text.size() > pressOk.size() &&
        text.compare(text.size() - pressOk.size(), pressOk.size(), pressOk) == 0)
        return text.substr(0, text.size() - pressOk.size()) + " Correct --start-sector.";
    if (text == "Please select a block size and press OK again.")
        return "give --block-size: one of 1 2 4 8 16 32 64 128 256 (sectors)";
    // The engine's summary names the window's setting; here it is an option.
    const std::string thorough = "a thorough scan reads";
    if (const std::size_t at = text.find(thorough); at != std::string::npos) {
        std::string out = text;
        out.replace(at, thorough.size(), "`--thorough` reads");
        return out;
    }
    return text;
}

std::string clockText(double seconds) {
    if (!(seconds >= 0) || seconds > 359999) return "--:--";
    auto s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

void installInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // Reads and writes that a signal interrupts are taken up again.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    // A SIGTERM (a logout, a service stop, timeout(1)) cancels the same way, so no half-written
    // file is left behind under its temporary name.
    sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() {
    return gInterrupted != 0;
}

void stopReadsOnInterrupt(std::atomic<bool>* flag) {
    gStopReads = flag;
}

int cancelledExitCode() {
    return 128 + (gInterrupted != 0 ? static_cast<int>(gInterrupted) : SIGINT);
}

CliHost::CliHost(const Settings& settings) : settings_(settings), tty_(::isatty(STDERR_FILENO) == 1) {}

CliHost::~CliHost() {
    flush();
}

FileDigester CliHost::fileDigester() const {
    // Only a report or a JSON line shows them.
    return report_ || settings_.json ? &report::digestsOf : nullptr;
}

StreamDigestMaker CliHost::streamDigester() const {
    return report_ || settings_.json ? &report::streamDigest : nullptr;
}

DigestBatchMaker CliHost::digestBatcher() const {
    return report_ || settings_.json ? &report::digestBatch : nullptr;
}

void CliHost::fileSaved(const FileRecord& file, const std::string& path) {
    if (!report_ && !settings_.json) return;
    // A JSON line shows the hashes at once; the report can wait for them.
    const std::string name =
        report::nameInFolder(path, engine_ ? engine_->s.destinationFolder : settings_.output);
    lastSaved_ = settings_.json ? report::entryFor(file, name) : report::entryFor(file, name, hashes_);
    lastSavedPath_ = path;
    if (report_) report_->add(lastSaved_);
}

void CliHost::fileFound(const FileRecord& file, const std::string& savedPath) {
    if (!settings_.json) return;
    const bool saved = !savedPath.empty() && savedPath == lastSavedPath_;
    const report::Entry e =
        saved ? lastSaved_
              : report::entryFor(file, recoveredFileName(file.sector) + "." + file.extension, /*hash=*/false);
    if (progressShown_) std::fputs(kClearLine, stderr);
    progressShown_ = false;
    std::string line =
        report::jsonLine(e, saved ? savedPath : "", report_ ? report_->source().volumeOffset : volumeOffset_);
    // A disk scanned part by part: the sector numbers count from the start of this partition.
    if (settings_.jsonPartition >= 0 && !line.empty() && line[0] == '{')
        line.insert(1, "\"partition\":" + std::to_string(settings_.jsonPartition) + ",");
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void CliHost::addFileEntry(const std::string& text) {
    if (settings_.json) return;
    if (progressShown_) std::fputs(kClearLine, stderr);
    progressShown_ = false;
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void CliHost::noteSaves(std::int64_t sector) {
    const ScanState& s = engine_->s;
    if (s.filesSaved > seenSaved_) {
        saved_.push_back(sector);
        // The same bytes found again under a name this scan has listed were not written again: the
        // path is listed once.
        const bool told = !toldPaths_.insert(s.lastSavedPath).second;
        if (!settings_.json && !(told && s.lastSaveAlreadyThere)) {
            if (progressShown_) std::fputs(kClearLine, stderr);
            progressShown_ = false;
            std::printf("%s\n", s.lastSavedPath.c_str());
            std::fflush(stdout);
        }
    }
    if (s.saveFailures > seenFailures_) failed_.push_back(sector);
    seenSaved_ = s.filesSaved;
    seenFailures_ = s.saveFailures;
}

void CliHost::setFilesLabel(const std::string& text) {
    if (!engine_) return;
    // The scan sets "Files:" as it starts, after zeroing its save counters.
    if (text == "Files:") {
        seenSaved_ = engine_->s.filesSaved;
        seenFailures_ = engine_->s.saveFailures;
        return;
    }
    // A published file: any save that went with it happened just before.
    noteSaves(engine_->s.currentSector);
    if (recorder_) recorder_->noteFound(engine_->s);
}

bool CliHost::reportSpacedOut() const {
    // A report written in a blink leaves the checkpoints at the session's own pace.
    return reportTook_ < std::chrono::milliseconds(100) ||
           std::chrono::steady_clock::now() - reportWrittenAt_ >= 10 * reportTook_;
}

void CliHost::scanCheckpoint(const ScanPosition& at) {
    if (!recorder_) return;
    // The report first: the files the session will name are then in it.
    if (report_ && !reportPath_.empty() && recorder_->due()) {
        std::string error;
        const auto t0 = std::chrono::steady_clock::now();
        const bool written = report_->write(reportPath_, error);
        reportWrittenAt_ = std::chrono::steady_clock::now();
        reportTook_ = reportWrittenAt_ - t0;
        if (!written && !reportErrorSaid_) {
            reportErrorSaid_ = true;
            message(error, Icon::Exclamation);
        }
    }
    recorder_->checkpoint(at, engine_->s);
    // Said once: the scan itself goes on, only its resumability is lost.
    if (std::string why = recorder_->takeError(); !why.empty())
        message(why + " (the scan goes on, but cannot be resumed if it is interrupted)", Icon::Exclamation);
}

void CliHost::takeEarlierFiles(const std::vector<SessionEntry>& files, const std::string& folder) {
    const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    for (const SessionEntry& f : files) {
        const std::string name =
            recoveredFileName(f.sector) + "." + (f.extension.empty() ? "JPG" : f.extension);
        // With --json standard output holds nothing but objects: the files found before the
        // interruption are told as such, with what the session knows of them.
        const std::string json = "{\"sector\":" + std::to_string(f.sector) +
                                 ",\"name\":" + report::jsonString(name) + ",\"found_before_resume\":true";
        switch (f.state) {
            case SessionEntry::State::Saved:
                saved_.push_back(f.sector);
                if (settings_.json)
                    std::printf("%s,\"path\":%s}\n", json.c_str(), report::jsonString(dir + name).c_str());
                else
                    std::printf("%s%s\n", dir.c_str(), name.c_str());
                break;
            case SessionEntry::State::Failed:
                failed_.push_back(f.sector);
                break;
            case SessionEntry::State::Listed:
                if (settings_.json)
                    std::printf("%s}\n", json.c_str());
                else
                    std::printf("%s\n", f.extension.empty()
                                            ? std::to_string(f.sector).c_str()
                                            : containerEntryText(f.sector, f.extension).c_str());
                break;
        }
    }
    std::fflush(stdout);
}

void CliHost::pbUpdate(std::int64_t progress, std::int64_t total, const std::string& msg) {
    if (engine_ && msg == "Saving ..") {
        const ScanState& s = engine_->s;
        Outcome o = s.filesSaved > seenSaved_        ? Outcome::Written
                    : s.saveFailures > seenFailures_ ? Outcome::NotWritten
                                                     : Outcome::NoFile;
        outcomes_.push_back(o);
        outcomeDetails_.push_back(o == Outcome::Written      ? s.lastSavedPath
                                  : o == Outcome::NotWritten ? s.lastSaveError
                                                             : "");
        seenSaved_ = s.filesSaved;
        seenFailures_ = s.saveFailures;
    }
    if (!tty_ || total <= 0) return;
    const double f = static_cast<double>(progress) / static_cast<double>(total);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = msg + " " + std::to_string(static_cast<int>(f * 100)) + "%";
    if (scanBytes_ > 0 && elapsed > 0 && f > 0) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "  %.1f MB/s  %s left",
                      f * static_cast<double>(scanBytes_) / 1e6 / elapsed,
                      clockText(elapsed * (1 - f) / f).c_str());
        line += buf;
    }
    std::fprintf(stderr, "%s%s", kClearLine, line.c_str());
    std::fflush(stderr);
    progressShown_ = true;
}

void CliHost::clearProgress() {
    if (progressShown_) std::fputs(kClearLine, stderr);
    progressShown_ = false;
}

void CliHost::runOverrideDialog() {
    if (!engine_) {
        overrideFailed_ = true;
        return;
    }
    ScanState& s = engine_->s;
    if (settings_.scanArea) {
        s.scanArea = *settings_.scanArea;
        const auto held = s.driveHandle.valid()
                              ? static_cast<std::int64_t>(s.driveHandle.volume()->size() / kSectorSize)
                              : s.scanArea;
        if (s.scanArea > held) {
            message("--scan-area " + std::to_string(s.scanArea) + " is more than the source holds (" +
                        std::to_string(held) + " sectors): scanning to its end",
                    Icon::None);
            s.scanArea = held;
        }
    } else if (s.scanArea <= 0 && s.driveHandle.valid()) {
        s.scanArea = static_cast<std::int64_t>(s.driveHandle.volume()->size() / kSectorSize);
    }
    Sector start = settings_.startSector.value_or(s.startSector);
    std::int32_t perBlock = settings_.blockSize.value_or(s.sectorsPerBlock);
    if (!settings_.startSector || !settings_.blockSize) {
        if (!settings_.voteGeometry || !chooseVotedGeometry(start, perBlock)) {
            overrideFailed_ = true;
            return;
        }
    }
    OverrideFields view;
    OverrideModel model(s, *this, view);
    model.onShow();
    if (model.ok(std::to_string(start), blockSizeEntryFor(perBlock)))
        overrideApplied_ = true;
    else
        overrideFailed_ = true;
}

// No boot record gives the geometry: the vote over the scan area gives what the options leave open.
bool CliHost::chooseVotedGeometry(Sector& start, std::int32_t& perBlock) {
    ScanState& s = engine_->s;
    const RangeVote vote = voteOverRange(s, *this, 0, s.scanArea);
    if (vote.stopped) return false;
    const VotedGeometry g = votedGeometry(vote, 0);
    std::string how;
    if (!settings_.startSector && !settings_.blockSize) {
        start = g.startSector;
        perBlock = g.sectorsPerBlock;
        how = votedGeometryText(g);
    } else if (settings_.blockSize) {
        perBlock = *settings_.blockSize;
        start = vote.firstHit >= 0 ? gridStartFrom(vote.firstHit, perBlock, 0) : 0;
        how = "blocks of " + std::to_string(perBlock) + " sectors from sector " + std::to_string(start) +
              (vote.firstHit >= 0 ? " (the grid through the first photo start, at sector " +
                                        std::to_string(vote.firstHit) + ")"
                                  : " (no photo start was found)");
    } else {
        perBlock = g.sectorsPerBlock;
        how = "blocks of " + std::to_string(perBlock) + " sectors from sector " + std::to_string(start) +
              " (the block size voted by the spacing of " + std::to_string(vote.hits) + " photo starts)";
    }
    geometryNote_ = "no boot record gives the scan geometry: scanning " + how +
                    "; --start-sector and --block-size set other values";
    return true;
}

void CliHost::printMessage(const std::string& text, Icon icon) const {
    const char* prefix = icon == Icon::Error ? "error: " : icon == Icon::Exclamation ? "warning: " : "";
    std::fprintf(stderr, "quarrix-cli: %s%s\n", prefix, commandLineWording(text).c_str());
}

void CliHost::releaseMessages(bool asNotes) {
    holding_ = false;
    for (const auto& [text, icon] : held_) {
        if (asNotes) {
            // The geometry options were given and took over: no need to ask for them.
            std::string note = commandLineWording(text);
            const std::string ask = std::string(": ") + kGiveGeometry;
            if (note.size() > ask.size() && note.compare(note.size() - ask.size(), ask.size(), ask) == 0)
                note.resize(note.size() - ask.size());
            std::fprintf(stderr, "quarrix-cli: note: %s\n", note.c_str());
        } else
            message(text, icon);
    }
    held_.clear();
    if (!geometryNote_.empty() && overrideApplied_)
        std::fprintf(stderr, "quarrix-cli: note: %s\n", geometryNote_.c_str());
    geometryNote_.clear();
}

void CliHost::message(const std::string& text, Icon icon) {
    // A cancelled scan is not complete; the summary line that follows says how far it got.
    if (cancelled_ && text == "Scan complete!") return;
    if (holding_) {
        held_.emplace_back(text, icon);
        return;
    }
    if (progressShown_) std::fputs(kClearLine, stderr);
    progressShown_ = false;
    // A bad stretch of a card gives the same read error for block after block: say it once, count the rest.
    if (text == lastText_ && icon == lastIcon_ && !lastText_.empty()) {
        ++repeats_;
        return;
    }
    if (repeats_ > 0) std::fprintf(stderr, "quarrix-cli: (the message above came %d more times)\n", repeats_);
    repeats_ = 0;
    lastText_ = text;
    lastIcon_ = icon;
    printMessage(text, icon);
}

unsigned CliHost::scanThreads() const {
    if (settings_.threads > 0) return settings_.threads;
    // The cores this process may run on (taskset, a container's cpuset), not all the machine has.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return 0;
}

void CliHost::processEvents() {
    if (interrupted() && !cancelled_ && engine_) {
        cancelled_ = true;
        if (engine_->s.voteRunning)
            stopVote(engine_->s);
        else
            cancelAction(*engine_);
        message("Cancelled: finishing the file in progress.", Icon::Exclamation);
    }
}

void CliHost::flush() {
    clearProgress();
    if (repeats_ > 0) std::fprintf(stderr, "quarrix-cli: (the message above came %d more times)\n", repeats_);
    repeats_ = 0;
    lastText_.clear();
    std::fflush(stderr);
}

}  // namespace quarrix::cli
