// The engine's host on the command line: settings come from the options, messages go to standard
// error, the destination prompt answers with --output, the override dialog applies the geometry
// options, and Ctrl-C is the Cancel button.
#pragma once
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/scan/scan_session.h"
#include "report/report.h"

namespace quarrix::cli {

struct Settings {
    bool list = false;  // list start sectors instead of saving
    bool deep = false, repair = false, skipCorrupt = true, gapCarving = false, ignoreEoi = false;
    bool freeSpace = false;
    bool reassemble = true;          // fragment reassembly; --no-reassemble turns it off
    bool orphans = true;             // photos whose start was overwritten; --no-orphans turns it off
    unsigned fileKinds = kAllKinds;  // --types
    bool asFound = false;            // save photos found in one piece byte for byte as they lie on the source
    bool originalNames = false;      // save under the paths the card's directories give, where they give one
    std::string maxFileSize = "100 MB";  // as the settings list shows it
    std::int32_t minResolution = 640;
    std::string entropyLow = "1.0", entropyHigh = "8.0";
    std::string output;          // the destination folder, "" when none was given
    std::string badSectorsFile;  // where to write the unreadable sectors as a mapfile, "" for nowhere
    std::string knownBadFile;    // a mapfile whose unfinished areas are never read, "" for none
    bool thorough = false;       // try every sector that failed, not only those a photo needs
    std::string cacheCard;       // a folder to image the card into first, then scan the image; "" for none
    std::string commandLine;     // as it was typed, for the mapfile's header and the report
    std::optional<std::int64_t> startSector, scanArea;
    std::optional<std::int32_t> blockSize;
    bool profile = false;
    unsigned threads = 0;     // 0: every core this process may run on
    bool resume = false;      // continue the interrupted scan whose session lies in the output folder
    int checkpointMs = 3000;  // the session file is written at most this often
    // The report: written to reportPath, or report.xml in the output folder, unless noReport.
    std::string reportPath;
    bool noReport = false;
    bool json = false;  // one JSON object per found file on standard output, and nothing else
    bool voteGeometry = true;
    bool geometryPlanned = false;  // the geometry options were chosen for a stretch of a whole disk
    int jsonPartition = -1;        // >= 0: the JSON objects say which partition they lie in  // where no boot
                                   // record gives the geometry, vote for it
    double throttle = 0;  // MB/s the source is read at, at most (0: as fast as it goes); for benchmarks

    bool geometryGiven() const { return startSector || scanArea || blockSize; }
};

// Ctrl-C and SIGTERM: the handler only raises a flag; the Cancel runs at the next processEvents().
void installInterruptHandler();
bool interrupted();
// Raised by Ctrl-C and SIGTERM too, so reads of a failing card stop after the request in flight.
void stopReadsOnInterrupt(std::atomic<bool>* flag);
// 128 + the signal that cancelled: 130 for Ctrl-C, 143 for SIGTERM.
int cancelledExitCode();

class CliHost : public Host {
public:
    explicit CliHost(const Settings& settings);
    ~CliHost() override;

    void attach(Engine& e) { engine_ = &e; }

    bool autoSave() const override { return !settings_.list; }
    bool showPreviewsChecked() const override { return false; }
    bool onlyFreeSpace() const override { return settings_.freeSpace && freeSpaceAvailable_; }
    bool deepScan() const override { return settings_.deep; }
    bool repair() const override { return settings_.repair; }
    bool skipCorrupt() const override { return settings_.skipCorrupt; }
    bool ignoreEoi() const override { return settings_.ignoreEoi; }
    std::string entropyLowText() const override { return settings_.entropyLow; }
    std::string entropyHighText() const override { return settings_.entropyHigh; }
    std::string maxFileSizeEntry() const override { return settings_.maxFileSize; }
    unsigned scanThreads() const override;
    bool reassemble() const override { return settings_.reassemble; }
    bool orphans() const override { return settings_.orphans; }
    bool asFound() const override { return settings_.asFound; }
    FileDigester fileDigester() const override;
    StreamDigestMaker streamDigester() const override;
    DigestBatchMaker digestBatcher() const override;
    unsigned fileKinds() const override { return settings_.fileKinds; }
    const OriginalEntry* originalEntry(Sector sector) const override {
        return findOriginalEntry(originals_, sector);
    }
    bool originalNames() const override { return settings_.originalNames; }
    // The card's directory entries, by where their data begins, read before the scan.
    void setOriginalEntries(OriginalEntryMap entries) { originals_ = std::move(entries); }

    void addFileEntry(const std::string& text) override;
    void fileSaved(const FileRecord& file, const std::string& path) override;
    void fileFound(const FileRecord& file, const std::string& savedPath) override;
    // Files saved from now on are entered in the report.
    // The report is also written to path at each of the session's checkpoints, so a scan killed
    // outright leaves a report of at least the files its session names.
    void setReport(report::Report* r, std::string path = "") {
        report_ = r;
        reportPath_ = std::move(path);
    }
    // Bytes before the volume in the image, for the JSON lines' image offsets.
    void setVolumeOffset(std::uint64_t offset) { volumeOffset_ = offset; }
    void setFilesLabel(const std::string& text) override;
    void pbUpdate(std::int64_t progress, std::int64_t total, const std::string& msg) override;
    void clearProgress() override;
    void setFreeSpaceAvailable(bool available) override { freeSpaceAvailable_ = available; }
    void runOverrideDialog() override;
    void message(const std::string& text, Icon icon) override;
    std::string promptDestination() override { return settings_.output; }
    void processEvents() override;
    bool checkpointDue() const override { return recorder_ && recorder_->due() && reportSpacedOut(); }
    void scanCheckpoint(const ScanPosition& at) override;

    // The session of the running scan, kept up to date as files are found and blocks pass.
    void setRecorder(SessionRecorder* recorder) { recorder_ = recorder; }
    // The files an interrupted scan found: printed again, as they were then, and counted.
    void takeEarlierFiles(const std::vector<SessionEntry>& files, const std::string& folder);

    // Prints what is held back (a repeated message's count) and ends the progress line.
    void flush();
    // While a source loads, its messages are held: when the geometry options then take over, the
    // boot record's complaints are only notes.
    void holdMessages() { holding_ = true; }
    void releaseMessages(bool asNotes);
    void dropMessages() {
        holding_ = false;
        held_.clear();
    }

    bool freeSpaceAvailable() const { return freeSpaceAvailable_; }
    bool overrideApplied() const { return overrideApplied_; }
    bool overrideFailed() const { return overrideFailed_; }
    bool cancelled() const { return cancelled_; }
    // Sectors of the files written, and of those that could not be written, in the order found.
    const std::vector<std::int64_t>& savedSectors() const { return saved_; }
    const std::vector<std::int64_t>& failedSectors() const { return failed_; }
    // Entries of a save run, one per sector handed over, in order.
    enum class Outcome { Written, NotWritten, NoFile };
    const std::vector<Outcome>& saveOutcomes() const { return outcomes_; }
    // For each outcome: the path written, or the system's reason it could not be.
    const std::vector<std::string>& saveOutcomeDetails() const { return outcomeDetails_; }
    // The scanned bytes per block, for the progress line's throughput.
    void setScanBytes(std::uint64_t total) { scanBytes_ = total; }
    // Marks the start of the timed action (progress line throughput and time left).
    void startClock() { start_ = std::chrono::steady_clock::now(); }

private:
    void noteSaves(std::int64_t sector);
    bool chooseVotedGeometry(Sector& start, std::int32_t& perBlock);
    void printMessage(const std::string& text, Icon icon) const;

    Settings settings_;
    Engine* engine_ = nullptr;
    SessionRecorder* recorder_ = nullptr;
    report::Report* report_ = nullptr;
    std::string reportPath_;
    bool reportErrorSaid_ = false;
    // Each checkpoint writes the report whole, which for 100,000 files takes seconds: once a write
    // takes more than a tenth of a second, checkpoints come no closer than ten times what it took,
    // so the report costs a tenth of the scan at most. The session goes with it, so it never names
    // a file the report lacks.
    bool reportSpacedOut() const;
    std::chrono::steady_clock::time_point reportWrittenAt_{};
    std::chrono::steady_clock::duration reportTook_{};
    // The entry of the last file saved, so a found file that was just saved is not hashed twice.
    report::Entry lastSaved_;
    report::HashQueue hashes_;
    std::string lastSavedPath_;
    std::uint64_t volumeOffset_ = 0;
    OriginalEntryMap originals_;
    bool freeSpaceAvailable_ = false;
    bool overrideApplied_ = false, overrideFailed_ = false, cancelled_ = false;
    bool tty_ = false, progressShown_ = false;
    bool holding_ = false;
    std::vector<std::pair<std::string, Icon>> held_;
    std::string geometryNote_;  // how a geometry no boot record gave was chosen
    std::string lastText_;
    Icon lastIcon_ = Icon::None;
    int repeats_ = 0;
    std::int32_t seenSaved_ = 0, seenFailures_ = 0;
    std::vector<std::int64_t> saved_, failed_;
    std::set<std::string> toldPaths_;  // the saved paths listed so far: each is listed once
    std::vector<Outcome> outcomes_;
    std::vector<std::string> outcomeDetails_;
    std::uint64_t scanBytes_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace quarrix::cli
