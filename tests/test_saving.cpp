// Saving recovered files: names, whole replacement of an existing file, failures that lose nothing
// and are reported, and Save selected with its messages and Cancel.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/context.h"
#include "engine/jpeg/data_walk.h"
#include "engine/jpeg/header_walk.h"
#include "engine/scan/saving.h"
#include "engine/scan/scan_driver.h"
#include "platform/jpeg_decoder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/test_volumes.h"

namespace quarrix {
namespace {

namespace fs = std::filesystem;
using fixtures::FakeHost;
using fixtures::FaultyVolume;
using fixtures::MemoryVolume;

std::vector<std::uint8_t> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> listDir(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() /
                ("qx-save-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string folder() const { return path_.string() + "/"; }

private:
    fs::path path_;
    static inline int counter_ = 0;
};

struct Rig {
    Rig() {
        s.maxFileSize = 2097152;
        s.walkLimit = s.maxFileSize - 1024;
        s.sectorsPerBlock = 8;
    }
    ScanState s;
    FakeHost host;
    platform::JpegDecoder decoder;
    Engine e{s, host, decoder};
    FaultyVolume* volume = nullptr;

    void attach(std::vector<std::uint8_t> bytes) {
        auto v = std::make_unique<FaultyVolume>(std::make_unique<MemoryVolume>(std::move(bytes)),
                                                std::set<std::int64_t>{});
        volume = v.get();
        s.driveHandle.attach(std::move(v));
    }
    std::vector<std::pair<std::string, Icon>> messages() const { return host.messages; }
    // Scans the first 2000 sectors of the card in blocks of 4.
    void scanFirst2000() {
        s.startSector = 0;
        s.sectorsPerBlock = 4;
        s.scanArea = 2000;
        s.blockCount = toFixed(500);
        scanDrive(e);
    }
};

std::vector<std::uint8_t> photo(int w, int h, unsigned seed = 1) {
    fixtures::JpegOptions o;
    o.width = w;
    o.height = h;
    o.seed = seed;
    return fixtures::makeJpeg(o);
}

// A card with photos at the given sectors.
std::vector<std::uint8_t> card(const std::vector<std::pair<Sector, std::vector<std::uint8_t>>>& photos) {
    std::vector<std::uint8_t> bytes(8192 * 512, 0);
    for (auto& [sector, jpeg] : photos) std::copy(jpeg.begin(), jpeg.end(), bytes.begin() + sector * 512);
    return bytes;
}

TEST(Saving, NameHasTheBlankOfTheSignPosition) {
    EXPECT_EQ(recoveredFileName(123456), " 123456");
    EXPECT_EQ(recoveredFileName(0), " 0");
    EXPECT_EQ(recoveredFileName(4294967296LL), " 4294967296");  // past the 32-bit range
}

TEST(Saving, WritesRebuiltUnderTheFolderWithOneSlash) {
    for (bool slash : {false, true}) {
        TempDir dir;
        Rig r;
        r.s.destinationFolder = slash ? dir.folder() : dir.path().string();
        r.s.rebuilt = {0xFF, 0xD8, 0xFF, 0xD9, 0, 0};
        EXPECT_TRUE(saveRecoveredFile(r.e, " 77"));
        EXPECT_EQ(r.s.destinationFolder, dir.folder());
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{" 77.JPG"});
        EXPECT_EQ(readFile(dir.path() / " 77.JPG"), r.s.rebuilt);
        EXPECT_EQ(r.s.filesSaved, 1);
        EXPECT_EQ(r.s.saveFailures, 0);
    }
}

// A file of the same name is never lost: the same bytes (an earlier run into this folder) are left
// as they are, other bytes are kept and the new file goes beside them, and the user is told.
TEST(Saving, SameNameIsLeftAloneWhenIdenticalAndKeptBesideWhenNot) {
    const std::vector<std::uint8_t> ours = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9, 0, 0};
    const std::vector<std::uint8_t> other(10000, 0x42);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> there;
        std::string savedAs;
        std::vector<std::string> after;
        bool beside;
    };
    const std::vector<Case> cases = {
        {"nothing there", {}, " 5.JPG", {" 5.JPG"}, false},
        {"the same file", {{" 5.JPG", ours}}, " 5.JPG", {" 5.JPG"}, false},
        {"a different file", {{" 5.JPG", other}}, " 5 (2).JPG", {" 5 (2).JPG", " 5.JPG"}, true},
        {"a different file, and ours beside it already",
         {{" 5.JPG", other}, {" 5 (2).JPG", ours}},
         " 5 (2).JPG",
         {" 5 (2).JPG", " 5.JPG"},
         true},
        {"two different files",
         {{" 5.JPG", other}, {" 5 (2).JPG", other}},
         " 5 (3).JPG",
         {" 5 (2).JPG", " 5 (3).JPG", " 5.JPG"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Rig r;
        r.s.destinationFolder = dir.folder();
        for (const auto& [name, bytes] : c.there) writeFile(dir.path() / name, bytes);
        r.s.rebuilt = ours;
        EXPECT_TRUE(saveRecoveredFile(r.e, " 5"));
        EXPECT_EQ(r.s.lastSavedPath, dir.folder() + c.savedAs);
        EXPECT_EQ(readFile(dir.path() / c.savedAs), ours);
        EXPECT_EQ(listDir(dir.path()), c.after);
        for (const auto& [name, bytes] : c.there)
            EXPECT_EQ(readFile(dir.path() / name), bytes) << name << " is kept";
        r.host.messages.clear();
        reportSaveFailures(r.e);
        if (c.beside) {
            ASSERT_EQ(r.host.messages.size(), 1u);
            EXPECT_EQ(r.host.messages[0].first,
                      "1 file(s) were saved under a new name (such as \"" + c.savedAs +
                          "\"): a different file of the same name was already in " + dir.folder() + ".");
        } else {
            EXPECT_TRUE(r.host.messages.empty());
        }
    }
}

TEST(Saving, PromptsForAFolderAndReportsACancel) {
    TempDir dir;
    Rig r;
    r.s.rebuilt = {1, 2, 3};
    r.host.destinationAnswer = "";
    EXPECT_FALSE(saveRecoveredFile(r.e, " 1"));
    EXPECT_EQ(r.host.prompts, 1);
    ASSERT_EQ(r.host.messages.size(), 1u);
    EXPECT_EQ(r.host.messages[0], std::make_pair(std::string("No file destination chosen."), Icon::None));
    EXPECT_TRUE(r.s.destinationFolder.empty());
    EXPECT_EQ(r.s.saveFailures, 0) << "a cancel is the user's choice, not a failed write";

    r.host.destinationAnswer = dir.path().string();
    EXPECT_TRUE(saveRecoveredFile(r.e, " 1"));
    EXPECT_EQ(r.s.destinationFolder, dir.folder());
    EXPECT_TRUE(saveRecoveredFile(r.e, " 2"));
    EXPECT_EQ(r.host.prompts, 2) << "asked only while no folder is set";
}

TEST(Saving, UnwritableDestinationFailsAndLeavesNothing) {
    TempDir dir;
    writeFile(dir.path() / "plain", {1, 2, 3});
    struct Case {
        std::string name;
        std::string folder;
    };
    std::vector<Case> cases = {
        {"a file in place of the folder", (dir.path() / "plain").string() + "/"},
        {"a folder that does not exist", (dir.path() / "missing").string() + "/"},
        {"a system folder", "/proc/1/"},
    };
    if (::geteuid() != 0) {
        fs::create_directories(dir.path() / "ro");
        fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({"a read-only folder", (dir.path() / "ro").string() + "/"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.s.destinationFolder = c.folder;
        r.s.rebuilt = {0xFF, 0xD8, 0xFF, 0xD9, 0, 0};
        EXPECT_FALSE(saveRecoveredFile(r.e, " 9"));
        EXPECT_EQ(r.s.saveFailures, 1);
        EXPECT_EQ(r.s.filesSaved, 0);
        EXPECT_TRUE(r.host.messages.empty()) << "silent per file";
    }
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"plain"}));
    EXPECT_EQ(readFile(dir.path() / "plain"), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Saving, WriteThatFailsHalfWayKeepsTheOldFileAndNoTemporary) {
    // A file-size limit makes the write stop part way, as a full card does.
    TempDir dir;
    const std::vector<std::uint8_t> old(3000, 0x42);
    writeFile(dir.path() / " 3.JPG", old);
    Rig r;
    r.s.destinationFolder = dir.folder();
    r.s.rebuilt.assign(64 * 1024, 0x17);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 8192;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = saveRecoveredFile(r.e, " 3");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(r.s.saveFailures, 1);
    EXPECT_EQ(readFile(dir.path() / " 3.JPG"), old);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{" 3.JPG"});
}

TEST(Saving, AutoSaveFailuresAreReportedAfterScanComplete) {
    TempDir dir;
    writeFile(dir.path() / "plain", {1});
    Rig r;
    r.host.autoSaveOn = true;
    r.host.entropyHi = "8";
    r.host.maxFileSize = "2 MB";
    const std::string folder = (dir.path() / "plain").string() + "/";
    r.s.destinationFolder = folder;
    r.s.saveFailures = 7;  // left over from an earlier action: a scan counts afresh
    r.attach(card({{100, photo(800, 600, 1)}, {900, photo(800, 600, 2)}}));
    r.scanFirst2000();
    EXPECT_EQ(r.s.filesDetected, 2);
    ASSERT_EQ(r.host.messages.size(), 2u);
    EXPECT_EQ(r.host.messages[0], std::make_pair(std::string("Scan complete!"), Icon::Information));
    EXPECT_EQ(r.host.messages[1], std::make_pair("2 file(s) could not be written to " + folder + ": " +
                                                     std::strerror(ENOTDIR) + ".",
                                                 Icon::Exclamation));
}

// The engine tells its context's timer of every step, wherever it is called from: Save selected
// saves through a call inside the saving code, which a wrapper at link time never saw.
struct CountingTimer : StepTimer {
    std::atomic<int> taken[4] = {};
    std::atomic<bool> timed{false};
    void stepTaken(EngineStep step, std::chrono::steady_clock::duration took) override {
        ++taken[static_cast<int>(step)];
        if (took.count() != 0) timed = true;
    }
    int count(EngineStep step) const { return taken[static_cast<int>(step)]; }
};

TEST(StepTimer, EveryEntropyWalkAndSaveIsTold) {
    struct Case {
        const char* what;
        bool scan;     // a scan with auto-save, else Save selected of the two photos
        bool measure;  // the timer reads the clock
    };
    for (const Case& c : {Case{"scan, counting only", true, false}, Case{"scan, timed", true, true},
                          Case{"save selected, timed", false, true}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Rig r;
        CountingTimer timer;
        timer.measure = c.measure;
        r.e.timer = &timer;
        r.host.autoSaveOn = true;
        r.host.entropyHi = "8";
        r.host.maxFileSize = "2 MB";
        r.s.destinationFolder = dir.folder();
        r.attach(card({{100, photo(800, 600, 1)}, {900, photo(800, 600, 2)}}));
        if (c.scan) {
            r.scanFirst2000();
            EXPECT_EQ(r.s.filesDetected, 2);
            EXPECT_GE(timer.count(EngineStep::Entropy), 1);
        } else {
            saveSelected(r.e, {"100", "900"}, {true, true}, true);
        }
        EXPECT_EQ(listDir(dir.path()).size(), 2u);
        EXPECT_EQ(timer.count(EngineStep::Saving), 2);
        EXPECT_GE(timer.count(EngineStep::HeaderWalk), 2);
        EXPECT_GE(timer.count(EngineStep::DataWalk), 2);
        EXPECT_EQ(timer.timed, c.measure);
    }
}

// Save selected over the card's list.
struct SelectedCase {
    std::string name;
    std::vector<std::string> entries;
    std::vector<bool> selected;
    bool hasCurrent;
    bool folderSet;
    std::string answer;  // what the folder prompt answers
    std::vector<std::pair<std::string, Icon>> messages;
    std::vector<std::string> written;
    int prompts;
};

TEST(SaveSelected, MessagesAndFilesWritten) {
    const std::vector<std::pair<std::string, Icon>> noFolder(2, {"No file destination chosen.", Icon::None});
    const std::vector<SelectedCase> cases = {
        {"empty list, no folder", {}, {}, false, false, "", {{"No file(s).", Icon::None}}, {}, 0},
        {"empty list, folder set",
         {},
         {},
         false,
         true,
         "",
         {{"No file(s).", Icon::None}, {"Done saving 0 file(s).", Icon::None}},
         {},
         0},
        {"nothing selected",
         {"64", "800"},
         {false, false},
         true,
         true,
         "",
         {{"Done saving 0 file(s).", Icon::None}},
         {},
         0},
        {"two of three",
         {"64", "300", "800"},
         {true, false, true},
         true,
         true,
         "",
         {{"Done saving 2 file(s).", Icon::None}},
         {" 64.JPG", " 800.JPG"},
         0},
        {"a sector without a photo is counted but not written",
         {"64", "2000"},
         {true, true},
         true,
         true,
         "",
         {{"Done saving 2 file(s).", Icon::None}},
         {" 64.JPG"},
         0},
        {"picker cancelled", {"64", "800"}, {true, true}, true, false, "", noFolder, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Rig r;
        r.attach(card({{64, photo(800, 600, 1)}, {800, photo(1024, 768, 2)}}));
        if (c.folderSet) r.s.destinationFolder = dir.folder();
        r.host.destinationAnswer = c.answer;
        saveSelected(r.e, c.entries, c.selected, c.hasCurrent);
        EXPECT_EQ(r.host.messages, c.messages);
        EXPECT_EQ(listDir(dir.path()), c.written);
        EXPECT_EQ(r.host.prompts, c.prompts);
        EXPECT_FALSE(r.s.busy);
        EXPECT_EQ(r.host.progressClears, 1);
        if (c.name == "nothing selected") {
            EXPECT_TRUE(r.volume->reads.empty());
        }
    }
}

TEST(SaveSelected, SavedFileIsTheWalkedBytesAndTwoZeros) {
    TempDir dir;
    Rig r;
    const auto jpeg = photo(800, 600, 3);
    r.attach(card({{256, jpeg}}));
    r.s.destinationFolder = dir.folder();
    saveSelected(r.e, {"256"}, {true}, true);
    auto expected = jpeg;
    expected.insert(expected.end(), {0, 0});
    EXPECT_EQ(readFile(dir.path() / " 256.JPG"), expected);
    EXPECT_EQ(r.host.dimensions, "Dimensions: 800:600");
    EXPECT_EQ(r.host.progress, std::vector<std::string>{"1/1 Saving .."});
}

TEST(SaveSelected, CancelStopsAfterTheEntryInProgress) {
    TempDir dir;
    Rig r;
    r.attach(card({{64, photo(800, 600, 1)}, {800, photo(800, 600, 2)}, {1600, photo(800, 600, 3)}}));
    r.s.destinationFolder = dir.folder();
    r.host.onProcessEvents = [&] {
        if (r.s.busy) cancelAction(r.e);
    };
    saveSelected(r.e, {"64", "800", "1600"}, {true, true, true}, true);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{" 64.JPG"});
    EXPECT_EQ(r.host.messages,
              (std::vector<std::pair<std::string, Icon>>{{"Done saving 1 file(s).", Icon::None}}));
    EXPECT_FALSE(r.s.busy);
}

TEST(SaveSelected, RefusedWhileBusyAndReportsFailures) {
    Rig r;
    r.s.busy = true;
    saveSelected(r.e, {"64"}, {true}, true);
    EXPECT_EQ(r.host.messages,
              (std::vector<std::pair<std::string, Icon>>{{std::string(kBusyMessage), Icon::Exclamation}}));
    EXPECT_TRUE(r.s.busy);

    TempDir dir;
    writeFile(dir.path() / "plain", {1});
    Rig f;
    f.attach(card({{64, photo(800, 600, 1)}}));
    f.s.destinationFolder = (dir.path() / "plain").string() + "/";
    saveSelected(f.e, {"64"}, {true}, true);
    EXPECT_EQ(f.host.messages, (std::vector<std::pair<std::string, Icon>>{
                                   {"Done saving 1 file(s).", Icon::None},
                                   {"1 file(s) could not be written to " + f.s.destinationFolder + ": " +
                                        std::strerror(ENOTDIR) + ".",
                                    Icon::Exclamation}}));
}

TEST(SaveAsDisplayed, ReportsTheOutcome) {
    TempDir dir;
    writeFile(dir.path() / "plain", {1});
    struct Case {
        std::string name, folder, entry;
        bool busy;
        std::pair<std::string, Icon> message;
        bool written;
    };
    const std::vector<Case> cases = {
        {"saved", dir.folder(), "4096", false, {"File saved.", Icon::Information}, true},
        {"unwritable",
         (dir.path() / "plain").string() + "/",
         "4096",
         false,
         {"I had a problem saving the file ..", Icon::Exclamation},
         false},
        {"no entry",
         dir.folder(),
         "",
         false,
         {"I had a problem saving the file ..", Icon::Exclamation},
         false},
        {"busy", dir.folder(), "4096", true, {kBusyMessage, Icon::Exclamation}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.s.destinationFolder = c.folder;
        r.s.busy = c.busy;
        r.s.rebuilt = {0xFF, 0xD8, 0xFF, 0xD9, 0, 0};
        saveAsDisplayed(r.e, c.entry);
        ASSERT_EQ(r.host.messages.size(), 1u);
        EXPECT_EQ(r.host.messages[0], c.message);
        EXPECT_EQ(fs::exists(dir.path() / " 4096.JPG"), c.written);
        fs::remove(dir.path() / " 4096.JPG");
    }
}

}  // namespace
}  // namespace quarrix
