// An interrupted scan, resumed: killed outright (or stopped with Ctrl-C) in the middle of a card of
// real photographs, the scan continued with --resume must leave exactly the files, byte for byte,
// and the output lines of one scan that ran through; a session of another source or other settings
// is refused and left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "engine/scan/saving.h"
#include "engine/scan/scan_session.h"
#include "platform/posix_volume.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/cli_run.h"
#include "tests/fixtures/fragmented_card.h"
#include "tests/fixtures/real_photos.h"

using namespace quarrix;
using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

// Every file of a folder (hidden ones too) by name, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> folderContents(const std::string& dir) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::vector<std::uint8_t> bytes = readFileBytes(e.path().string());
        // The report's creator holds the times and the command line; what it says of the source and
        // of every file must be the uninterrupted scan's.
        if (e.path().filename() == "report.xml") {
            const std::string text(bytes.begin(), bytes.end());
            const std::size_t from = text.find("<source>");
            bytes.assign(text.begin() + static_cast<std::ptrdiff_t>(from == std::string::npos ? 0 : from),
                         text.end());
        }
        out[e.path().filename().string()] = std::move(bytes);
    }
    return out;
}

std::size_t jpegsIn(const std::string& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".JPG") ++n;
    return n;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

constexpr std::int64_t kStart = 2048;
constexpr int kSpc = 8;
// Real photo data runs close to 8 bits a byte; several of the wallpapers need the repairs.
const std::string kOptions =
    " --start-sector 2048 --block-size 8 --entropy 1.0:8.0 --repair --checkpoint-ms 0";

class ResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (cli().empty() || ::access(cli().c_str(), X_OK) != 0) GTEST_SKIP() << "QUARRIX_CLI is not set";
        std::string why;
        const RealPhotos* set = realPhotos(&why);
        if (!set) GTEST_SKIP() << why;
        // Two dozen camera-sized photos with uneven runs of empty clusters between them.
        const std::vector<RealPhoto> picked = pickPhotos(*set, 64u << 20, 24, 300u << 10, 5u << 20);
        ASSERT_GE(picked.size(), 8u) << "too few real photographs";
        CardBuilder card(128u << 20, kStart, kSpc);
        std::uint64_t cluster = 5;
        for (std::size_t i = 0; i < picked.size(); ++i) {
            const Placement at = card.place(cluster, readFileBytes(picked[i].path));
            cluster = at.endCluster + 3 + 37 * (i % 4);
            if (card.clusterOffset(cluster) + (6u << 20) > card.size()) break;
            ++photos;
        }
        image = dir.file("card.img");
        ASSERT_TRUE(card.writeFile(image));
    }

    // Starts a scan into out and, once its session file lists at least minFiles files, sends it sig.
    // Returns the session as the scan left it.
    ScanSession interrupt(const std::string& out, int sig, std::size_t minFiles,
                          const std::string& extra = "") {
        ScanSession session;
        const std::string cmd = "exec " + q(cli()) + " scan " + q(image) + " --output " + q(out) + kOptions +
                                extra + " >/dev/null 2>" + q(out + ".err");
        const pid_t pid = ::fork();
        lastPid = pid;
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const std::string path = sessionPathIn(out);
        bool sent = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!sent && std::chrono::steady_clock::now() < until) {
            std::string error;
            // Best when files past the session's position are already written: the resume meets
            // them again and must not count them twice.
            if (readSession(path, session, error) == SessionRead::Ok && session.files.size() >= minFiles &&
                (jpegsIn(out) > session.files.size() || session.files.size() >= 2 * minFiles)) {
                ::kill(pid, sig);
                sent = true;
                break;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ADD_FAILURE() << "the scan ended before it could be interrupted: " << readText(out + ".err");
                return session;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(sent) << "no session file with " << minFiles << " files appeared";
        if (sig == SIGKILL)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << readText(out + ".err");
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << readText(out + ".err");
        std::string error;
        EXPECT_EQ(readSession(path, session, error), SessionRead::Ok) << error;
        return session;
    }

    TempDir dir;
    std::string image;
    std::size_t photos = 0;
    pid_t lastPid = 0;  // of the scan interrupt() started, dead once it returns
};

// --json with --resume: standard output still holds nothing but JSON objects, the files found
// before the interruption among them. A photo the session counts as saved whose file was deleted
// since is not silently lost: the resume is refused and says which.
TEST_F(ResumeTest, JsonStaysJsonAndADeletedSavedPhotoRefusesTheResume) {
    for (const bool deleteOne : {false, true}) {
        SCOPED_TRACE(deleteOne ? "a saved photo deleted" : "as left");
        const std::string out = dir.file(deleteOne ? "json-deleted" : "json");
        const ScanSession at = interrupt(out, SIGKILL, photos / 3, " --json");
        ASSERT_FALSE(at.files.empty());
        const std::string early = out + "/" + recoveredFileName(at.files.front().sector) + ".JPG";
        if (deleteOne) ASSERT_TRUE(fs::remove(early));
        const std::string json = out + ".json";
        std::string messages;
        const int rc = runCommand("{ " + q(cli()) + " scan " + q(image) + " --output " + q(out) + kOptions +
                                      " --resume --json >" + q(json) + "; }",
                                  &messages);
        if (deleteOne) {
            EXPECT_EQ(rc, 2) << messages;
            EXPECT_NE(messages.find(early + ", saved before the interruption, is gone"), std::string::npos)
                << messages;
            continue;
        }
        ASSERT_EQ(rc, 0) << messages;
        std::istringstream lines(readText(json));
        std::string line;
        std::size_t objects = 0, before = 0;
        while (std::getline(lines, line)) {
            EXPECT_TRUE(line.size() > 2 && line.front() == '{' && line.back() == '}') << line;
            ++objects;
            before += line.find("\"found_before_resume\":true") != std::string::npos;
        }
        EXPECT_EQ(before, at.files.size());
        EXPECT_GE(objects, photos);
    }
}

TEST_F(ResumeTest, InterruptedAndResumedGivesTheFilesOfOneUninterruptedScan) {
    // The render checks run on several threads unless told otherwise; the thread count is no
    // setting of the session, the results do not depend on it. A deep scan also carries where the
    // last walk ended across the interruption.
    const struct {
        const char* name;
        int sig;
        const char* options;        // for every run of the case
        const char* interruptOnly;  // for the interrupted run alone
    } cases[] = {{"kill -9", SIGKILL, "", ""},
                 {"Ctrl-C", SIGINT, "", ""},
                 {"kill -9, one thread", SIGKILL, "", " --threads 1"},
                 {"kill -9, deep scan", SIGKILL, " --deep", ""}};
    std::map<std::string, std::pair<std::map<std::string, std::vector<std::uint8_t>>, std::string>> wholeRuns;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string options = kOptions + c.options;
        // One uninterrupted scan per set of options, to compare with.
        if (!wholeRuns.count(options)) {
            const std::string whole = dir.file("whole-" + std::to_string(wholeRuns.size()));
            std::string text;
            ASSERT_EQ(runCommand(
                          q(cli()) + " scan " + q(image) + " --output " + q(whole) + options + " 2>/dev/null",
                          &text),
                      0);
            ASSERT_GE(folderContents(whole).size(), photos) << "the uninterrupted scan missed photos";
            ASSERT_FALSE(fs::exists(sessionPathIn(whole))) << "a completed scan keeps no session";
            wholeRuns[options] = {folderContents(whole), text};
        }
        const auto& expected = wholeRuns[options].first;
        const std::string& wholeOut = wholeRuns[options].second;

        const std::string out = dir.file("resumed-" + std::to_string(++n));
        const ScanSession at = interrupt(out, c.sig, photos / 3, std::string(c.options) + c.interruptOnly);
        const std::size_t filesBefore = jpegsIn(out);
        ASSERT_LT(at.reached.blockIndex, at.blockCount - kFixedOne)
            << "the scan was not interrupted in its middle";

        // A file saved before the session's position is not written again: the resume starts there.
        ASSERT_FALSE(at.files.empty());
        const std::string early = out + "/" + recoveredFileName(at.files.front().sector) + ".JPG";
        const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
        fs::last_write_time(early, longAgo);
        // What a kill in the middle of writing a photo or the session leaves: the resume clears it.
        const std::string tag = std::to_string(lastPid);
        writeFileBytes(out + "/. 4242.JPG." + tag + "-0.part", {0xff, 0xd8});
        writeFileBytes(out + "/quarrix.session." + tag + ".tmp", {'q'});
        writeFileBytes(out + "/report.xml." + tag + "-0.tmp", {'<'});

        std::string resumedOut;
        const int rc = runCommand(
            q(cli()) + " scan " + q(image) + " --output " + q(out) + options + " --resume", &resumedOut);
        ASSERT_EQ(rc, 0) << resumedOut;
        EXPECT_NE(
            resumedOut.find("resuming at block " + std::to_string(fixedWholePart(at.reached.blockIndex))),
            std::string::npos)
            << resumedOut;
        EXPECT_EQ(fs::last_write_time(early), longAgo) << early << " was written again";
        const auto got = folderContents(out);
        EXPECT_EQ(got.size(), expected.size());
        for (const auto& [name, bytes] : expected) {
            auto it = got.find(name);
            if (it == got.end())
                ADD_FAILURE() << "missing after the resume: " << name;
            else
                EXPECT_TRUE(it->second == bytes) << name << " differs from the uninterrupted scan's";
        }
        for (const auto& [name, bytes] : got)
            EXPECT_TRUE(expected.count(name)) << "left over after the resume: " << name;

        // The resumed run lists every file once, in the order of the uninterrupted one.
        std::vector<std::string> wholeLines, resumedLines;
        for (const std::string& l : lines(wholeOut))
            if (l.ends_with(".JPG")) wholeLines.push_back(l.substr(l.rfind('/') + 1));
        for (const std::string& l : lines(resumedOut))
            if (l.ends_with(".JPG")) resumedLines.push_back(l.substr(l.rfind('/') + 1));
        EXPECT_EQ(resumedLines, wholeLines);
        std::printf(
            "[ resume   ] %s at block %lld of %lld (sector %lld): %zu files listed in the session, %zu in "
            "the "
            "folder; after the resume %zu files, as the uninterrupted scan\n",
            c.name, static_cast<long long>(fixedWholePart(at.reached.blockIndex)),
            static_cast<long long>(fixedWholePart(at.blockCount)),
            static_cast<long long>(at.reached.currentSector), at.files.size(), filesBefore, got.size());
    }
}

TEST_F(ResumeTest, ASessionOfAnotherSourceOrOtherSettingsIsRefused) {
    const std::string out = dir.file("out");
    interrupt(out, SIGKILL, 2);
    const std::string session = readText(sessionPathIn(out));
    ASSERT_FALSE(session.empty());

    // The same bytes under another name, and the card changed in its first MiB.
    const std::string copy = dir.file("copy.img");
    fs::copy_file(image, copy);
    const std::string changed = dir.file("changed.img");
    {
        // A session for this path: interrupt a scan of it, then change one byte of its first MiB.
        fs::copy_file(image, changed);
    }
    const struct {
        const char* name;
        std::string source, options, says;
    } cases[] = {
        {"other settings", image, kOptions + " --deep", "other settings: deep off (now on)"},
        {"other entropy window", image, " --start-sector 2048 --block-size 8 --entropy 1.0:7.9 --repair",
         "entropy 1.0:8.0 (now 1.0:7.9)"},
        {"other geometry", image, " --start-sector 2048 --block-size 16 --entropy 1.0:8.0 --repair",
         "another scan geometry"},
        {"another source", copy, kOptions, "another source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        const int rc = runCommand(
            q(cli()) + " scan " + q(c.source) + " --output " + q(out) + c.options + " --resume", &text);
        EXPECT_EQ(rc, 2) << text;
        EXPECT_NE(text.find("cannot resume the scan in " + out + ": "), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(readText(sessionPathIn(out)), session) << "a refused resume touched the session";
    }

    // Reassembly is on by default and part of the session: a scan without it does not go on from
    // what it held.
    {
        std::string text;
        EXPECT_EQ(runCommand(q(cli()) + " scan " + q(image) + " --output " + q(out) + kOptions +
                                 " --no-reassemble --resume",
                             &text),
                  2);
        EXPECT_NE(text.find("reassemble on (now off)"), std::string::npos) << text;
        EXPECT_EQ(readText(sessionPathIn(out)), session);
    }

    // The card itself changed since: same path and size, another first MiB.
    const std::string out2 = dir.file("out2");
    {
        std::string keep = image;
        image = changed;
        interrupt(out2, SIGKILL, 2);
        image = keep;
    }
    {
        std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        f.put('\x5a');
    }
    std::string text;
    EXPECT_EQ(
        runCommand(q(cli()) + " scan " + q(changed) + " --output " + q(out2) + kOptions + " --resume", &text),
        2);
    EXPECT_NE(text.find("the source is not the one scanned"), std::string::npos) << text;

    // A damaged session is refused too; scanning without --resume starts over and completes.
    {
        std::ofstream f(sessionPathIn(out), std::ios::trunc);
        f << session.substr(0, session.size() / 2);
    }
    EXPECT_EQ(
        runCommand(q(cli()) + " scan " + q(image) + " --output " + q(out) + kOptions + " --resume", &text),
        2);
    EXPECT_NE(text.find("is damaged"), std::string::npos) << text;
    EXPECT_EQ(runCommand(q(cli()) + " scan " + q(image) + " --output " + q(out) + kOptions, &text), 0)
        << text;
    EXPECT_NE(text.find("holds an interrupted scan; starting over"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(sessionPathIn(out)));
}

// Sectors of the JPEG files in a folder, by their names.
std::set<std::int64_t> savedSectors(const std::string& dir) {
    std::set<std::int64_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".JPG") out.insert(std::stoll(e.path().stem().string()));
    return out;
}

// A card of real photographs in pieces, three times over at 16 MiB from one another: farther apart
// than reassembly searches, so each copy's photos are held from where they lie to the end of the scan,
// and a scan stopped in the middle leaves photos held, files saved before them and photos to come.
class ReassemblyResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (cli().empty() || ::access(cli().c_str(), X_OK) != 0) GTEST_SKIP() << "QUARRIX_CLI is not set";
        std::string why;
        const RealPhotos* set = realPhotos(&why);
        if (!set) GTEST_SKIP() << why;
        std::vector<MadeCard> cards;
        ASSERT_TRUE(makeFragmentedCards(*set, CardSet::Quick, dir.path(), cards, &why)) << why;
        truth = cards[0].truth;
        const std::vector<std::uint8_t> one = readFileBytes(dir.path() + "/" + truth.image);
        ASSERT_EQ(one.size(), 16u << 20);
        std::vector<std::uint8_t> copies;
        for (int i = 0; i < kCopies; ++i) copies.insert(copies.end(), one.begin(), one.end());
        image = dir.file("thrice.img");
        ASSERT_TRUE(writeFileBytes(image, copies));
        options = " --start-sector " + std::to_string(truth.startSector) + " --block-size " +
                  std::to_string(truth.sectorsPerBlock) + " --checkpoint-ms 0";
        blocksPerCopy =
            static_cast<std::int64_t>(one.size() / 512 / static_cast<std::size_t>(truth.sectorsPerBlock));
    }

    // One uninterrupted scan: the folder's files and the standard output.
    void whole(std::map<std::string, std::vector<std::uint8_t>>& files, std::string& out) {
        const std::string to = dir.file("whole");
        ASSERT_EQ(runCommand(q(cli()) + " scan " + q(image) + " --output " + q(to) + options + " 2>/dev/null",
                             &out),
                  0);
        files = folderContents(to);
        ASSERT_GE(savedSectors(to).size(), kCopies * truth.photos.size() * 3 / 4) << out;
    }

    // Starts a slowed scan into out and sends it the signals, one after another with gap between them,
    // once its session stands past afterBlock. The scan sees a signal where it yields, every 500
    // blocks and while it resolves the photos held. Returns the exit status.
    int interrupt(const std::string& out, const std::vector<int>& signals, std::chrono::microseconds gap,
                  std::int64_t afterBlock) {
        const std::string cmd = "exec " + q(cli()) + " scan " + q(image) + " --output " + q(out) + options +
                                " --throttle 16 >" + q(out + ".out") + " 2>" + q(out + ".err");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool sent = false;
        while (!sent && std::chrono::steady_clock::now() < until) {
            ScanSession session;
            std::string error;
            if (readSession(sessionPathIn(out), session, error) == SessionRead::Ok &&
                fixedWholePart(session.reached.blockIndex) > afterBlock) {
                for (std::size_t i = 0; i < signals.size(); ++i) {
                    if (i > 0) std::this_thread::sleep_for(gap);
                    ::kill(pid, signals[i]);
                }
                sent = true;
                break;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ADD_FAILURE() << "the scan ended before it could be interrupted: " << readText(out + ".err");
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(sent) << "the scan never passed block " << afterBlock;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }

    // Resumes the scan in out and checks it ends with the uninterrupted scan's files, bytes, report
    // entries and listed files, in order.
    void resumeAndCompare(const std::string& out, const ScanSession& at,
                          const std::map<std::string, std::vector<std::uint8_t>>& expected,
                          const std::string& wholeOut) {
        std::string resumedOut;
        ASSERT_EQ(
            runCommand(q(cli()) + " scan " + q(image) + " --output " + q(out) + options + " --resume 2>&1",
                       &resumedOut),
            0)
            << resumedOut;
        EXPECT_NE(
            resumedOut.find("resuming at block " + std::to_string(fixedWholePart(at.reached.blockIndex))),
            std::string::npos)
            << resumedOut;
        const auto got = folderContents(out);
        for (const auto& [name, bytes] : expected) {
            auto it = got.find(name);
            if (it == got.end())
                ADD_FAILURE() << "missing after the resume: " << name;
            else
                EXPECT_TRUE(it->second == bytes) << name << " differs from the uninterrupted scan's";
        }
        for (const auto& [name, bytes] : got)
            EXPECT_TRUE(expected.count(name)) << "left over after the resume: " << name;
        std::vector<std::string> wholeLines, resumedLines;
        for (const std::string& l : lines(wholeOut))
            if (l.ends_with(".JPG")) wholeLines.push_back(l.substr(l.rfind('/') + 1));
        for (const std::string& l : lines(resumedOut))
            if (l.ends_with(".JPG")) resumedLines.push_back(l.substr(l.rfind('/') + 1));
        EXPECT_EQ(resumedLines, wholeLines);
    }

    static constexpr int kCopies = 3;
    TempDir dir;
    CardTruth truth;
    std::string image, options;
    std::int64_t blocksPerCopy = 0;
};

// Killed outright, or stopped with Ctrl-C or SIGTERM, while photos in pieces are held for the end of
// the scan: the resumed scan takes them up again and ends as the uninterrupted one. After a signal the
// session stands where the message says, at the block whose earlier files are all published.
TEST_F(ReassemblyResumeTest, InterruptedWithPhotosHeldResumesToTheUninterruptedFiles) {
    std::map<std::string, std::vector<std::uint8_t>> expected;
    std::string wholeOut;
    whole(expected, wholeOut);
    const std::set<std::int64_t> wholeSectors = [&] {
        std::set<std::int64_t> out;
        for (const auto& [name, bytes] : expected)
            if (name.ends_with(".JPG")) out.insert(std::stoll(name.substr(0, name.size() - 4)));
        return out;
    }();
    // In the second copy, the photos of the first and second held; past the third, the loop ends and
    // the photos held are being resolved when the signal comes.
    const std::int64_t second = blocksPerCopy, third = 3 * blocksPerCopy - 100;
    const struct {
        const char* name;
        std::vector<int> signals;
        int gapMicroseconds;
        int exitWith;  // the status as waitpid gives it
        std::int64_t after;
    } cases[] = {
        {"kill -9", {SIGKILL}, 0, -SIGKILL, second},
        {"Ctrl-C", {SIGINT}, 0, 130, second},
        // A second signal while the program finishes: the report and the session are still written.
        {"Ctrl-C twice", {SIGINT, SIGINT}, 0, 130, second},
        {"SIGTERM, then Ctrl-C a moment later", {SIGTERM, SIGINT}, 20000, 143, second},
        {"Ctrl-C while the photos held are resolved", {SIGINT}, 0, 130, third},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file("out-" + std::to_string(++n));
        const int status = interrupt(out, c.signals, std::chrono::microseconds(c.gapMicroseconds), c.after);
        const std::string err = readText(out + ".err");
        if (c.exitWith < 0)
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == -c.exitWith) << err;
        else
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitWith) << status << "\n" << err;
        ScanSession at;
        std::string error;
        ASSERT_EQ(readSession(sessionPathIn(out), at, error), SessionRead::Ok) << error;
        // A signal that comes just as the loop yields at its last checkpoint stops it in its last
        // blocks, where there is nothing to find; otherwise it stops the resolving.
        if (c.after == third)
            ASSERT_GT(fixedWholePart(at.reached.blockIndex), third) << err;
        else
            ASSERT_LT(at.reached.blockIndex, at.blockCount - kFixedOne)
                << "the scan was not interrupted in its middle\n"
                << err;
        ASSERT_FALSE(at.held.held.empty()) << "no photo held at the interruption";
        EXPECT_FALSE(at.held.claimed.empty());

        if (c.exitWith > 0) {
            // The message names the session's block; the report says the scan was cancelled.
            EXPECT_NE(err.find("continues the scan from block " +
                               std::to_string(fixedWholePart(at.reached.blockIndex)) + "\n"),
                      std::string::npos)
                << err;
            const std::string report = readText(out + "/report.xml");
            EXPECT_NE(report.find(">cancelled<"), std::string::npos) << report;
            EXPECT_EQ(report.find(">running<"), std::string::npos);
            // Every file the folder holds lies before the block reached and is named in the session;
            // every file of the uninterrupted scan before it is in the folder or held.
            const std::set<std::int64_t> inFolder = savedSectors(out);
            std::set<std::int64_t> named, held;
            for (const SessionEntry& f : at.files) named.insert(f.sector);
            for (const auto& h : at.held.held) held.insert(h.sector);
            EXPECT_EQ(inFolder, named);
            for (std::int64_t sector : inFolder) EXPECT_LT(sector, at.reached.currentSector) << sector;
            for (std::int64_t sector : wholeSectors)
                if (sector < at.reached.currentSector)
                    EXPECT_TRUE(inFolder.count(sector) || held.count(sector)) << sector << " was lost";
        }
        if (c.exitWith < 0) {
            // A session whose held photo no longer begins where it says (a card written to since, in
            // its middle) is refused with the reason, and left as it was.
            const std::string session = readText(sessionPathIn(out));
            ScanSession edited = at;
            edited.held.held.front().sector += truth.sectorsPerBlock;
            ASSERT_TRUE(writeSession(sessionPathIn(out), edited, error)) << error;
            const std::string editedText = readText(sessionPathIn(out));
            std::string text;
            EXPECT_EQ(runCommand(
                          q(cli()) + " scan " + q(image) + " --output " + q(out) + options + " --resume 2>&1",
                          &text),
                      2)
                << text;
            // (or, where a later photo's start lies within reach, that the photo is another)
            EXPECT_NE(text.find("The interrupted scan cannot be resumed: "), std::string::npos) << text;
            EXPECT_NE(text.find(" sector " + std::to_string(edited.held.held.front().sector)),
                      std::string::npos)
                << text;
            EXPECT_EQ(readText(sessionPathIn(out)), editedText);
            std::ofstream(sessionPathIn(out), std::ios::trunc) << session;
        }
        resumeAndCompare(out, at, expected, wholeOut);
        EXPECT_FALSE(fs::exists(sessionPathIn(out)));
        std::printf(
            "[ resume   ] %s at block %lld of %lld: %zu files saved, %zu photos held, %zu runs of claimed "
            "blocks\n",
            c.name, static_cast<long long>(fixedWholePart(at.reached.blockIndex)),
            static_cast<long long>(fixedWholePart(at.blockCount)), at.files.size(), at.held.held.size(),
            at.held.claimed.size());
    }
}

// The session file itself: what is written is read back whole, and a file cut short or edited into
// nonsense is reported damaged rather than half-trusted.
// A Ctrl-C at any moment of a slow card's start (the boot record read, the directories read for the
// original names, the first blocks) and a resume afterwards give every photo of one uninterrupted
// scan, with exit 0: the session never counts a block done that the scan loop did not pass, its
// source check covers only what was read, and the resume continues the cancelled run's report.
TEST(EarlyInterrupt, ACtrlCBeforeOrAsTheScanBeginsLosesNothingOnResume) {
    if (cli().empty() || ::access(cli().c_str(), X_OK) != 0) GTEST_SKIP() << "QUARRIX_CLI is not set";
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.vfat/mcopy not installed";
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    std::vector<CardFile> files;
    for (const RealPhoto& p : pickPhotos(*set, 24u << 20, 12, 200u << 10, 3u << 20))
        files.push_back({"IMG_" + std::to_string(1000 + files.size()) + ".JPG", readFileBytes(p.path)});
    ASSERT_GE(files.size(), 6u);
    TempDir dir;
    const std::string image = dir.file("disk.img");
    Fat32Options fo;
    fo.sizeMB = 64;
    fo.partitionStart = 2048;  // a partition: its report and session name where it lies on the disk
    const FatCard card = makeFat32Card(image, fo, files);
    ASSERT_TRUE(card.made) << card.error;
    const std::string args = " --partition 1 --checkpoint-ms 0";
    const std::string whole = dir.file("whole");
    std::string wholeText;
    ASSERT_EQ(
        runCommand(q(cli()) + " scan " + q(image) + " --output " + q(whole) + args + " 2>&1", &wholeText), 0)
        << wholeText;
    const std::size_t expected = jpegsIn(whole);
    ASSERT_GE(expected, files.size());
    // At 4 MB/s the boot area, the FAT and the directories take a good part of a second; the scan
    // of the card itself some fifteen seconds.
    for (int delayMs : {0, 300, 1200}) {
        SCOPED_TRACE(delayMs);
        const std::string out = dir.file("out-" + std::to_string(delayMs));
        const std::string cmd = "exec " + q(cli()) + " scan " + q(image) + " --output " + q(out) + args +
                                " --throttle 4 >/dev/null 2>" + q(out + ".err");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Counted from when the scan catches Ctrl-C: one sent before would end it as any program.
        ASSERT_TRUE(catchesCtrlC(pid)) << readText(out + ".err");
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(pid, SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << readText(out + ".err");
        const std::string first = readText(out + ".err");
        EXPECT_EQ(first.find("could not be read"), std::string::npos) << "a healthy card: " << first;
        std::string resumed;
        const int rc = runCommand(
            q(cli()) + " scan " + q(image) + " --output " + q(out) + args + " --resume 2>&1", &resumed);
        EXPECT_EQ(rc, 0) << first << resumed;
        EXPECT_EQ(jpegsIn(out), expected) << first << resumed;
        EXPECT_EQ(resumed.find("another source"), std::string::npos) << resumed;
        EXPECT_FALSE(fs::exists(out + "/report-1.xml")) << resumed;
        EXPECT_FALSE(fs::exists(sessionPathIn(out)));
        // The report names every photo saved, before the Ctrl-C and after it.
        const std::string report = readText(out + "/report.xml");
        std::size_t named = 0;
        for (std::size_t at = report.find("<fileobject"); at != std::string::npos;
             at = report.find("<fileobject", at + 1))
            ++named;
        EXPECT_EQ(named, expected) << first << resumed;
    }
}

// Every file under a folder, by its path inside it, with its bytes; the report and the session aside.
std::map<std::string, std::vector<std::uint8_t>> treeContents(const std::string& dir) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = fs::relative(e.path(), dir).string();
        if (rel.starts_with("report") || e.path().string() == sessionPathIn(dir)) continue;
        out[rel] = readFileBytes(e.path().string());
    }
    return out;
}

// A part file of a RAW being written from the card under out, as a save leaves it while under way.
bool rawBeingWritten(const std::string& out) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".CR2.") != std::string::npos && name.ends_with(".part") && it->is_regular_file(ec) &&
            it->file_size(ec) > 0)
            return true;
    }
    return false;
}

// A Ctrl-C while a RAW is being written from a slow card: its block does not count as passed with
// the file unwritten, so the resume saves it, and the two runs leave the files of one uninterrupted
// scan, with no save failure reported for a write the user broke off.
TEST(EarlyInterrupt, ACtrlCWhileARawIsWrittenLeavesItToTheResume) {
    if (cli().empty() || ::access(cli().c_str(), X_OK) != 0) GTEST_SKIP() << "QUARRIX_CLI is not set";
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.vfat/mcopy not installed";
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    if (set->cr2.empty()) GTEST_SKIP() << "no CR2 among the fetched files";
    std::vector<CardFile> files;
    for (const RealPhoto& p : pickPhotos(*set, 3u << 20, 3, 200u << 10, 1u << 20))
        files.push_back({"IMG_" + std::to_string(1000 + files.size()) + ".JPG", readFileBytes(p.path)});
    ASSERT_GE(files.size(), 2u);
    const std::vector<std::uint8_t> raw = readFileBytes(set->cr2);
    files.insert(files.begin() + 1, CardFile{"IMG_5952.CR2", raw});
    TempDir dir;
    const std::string image = dir.file("disk.img");
    const FatCard card = makeFat32Card(image, 40, files);
    ASSERT_TRUE(card.made) << card.error;
    const std::string args = " --threads 1 --checkpoint-ms 0";
    const std::string whole = dir.file("whole");
    std::string wholeText;
    ASSERT_EQ(
        runCommand(q(cli()) + " scan " + q(image) + " --output " + q(whole) + args + " 2>&1", &wholeText), 0)
        << wholeText;
    const auto expected = treeContents(whole);
    bool rawSaved = false;
    for (const auto& [path, bytes] : expected) rawSaved = rawSaved || bytes == raw;
    ASSERT_TRUE(rawSaved) << wholeText;

    const std::string out = dir.file("out");
    // At 8 MB/s the RAW's write from the card takes about a second.
    const std::string cmd = "exec " + q(cli()) + " scan " + q(image) + " --output " + q(out) + args +
                            " --throttle 8 >/dev/null 2>" + q(out + ".err");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(catchesCtrlC(pid)) << readText(out + ".err");
    bool sent = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sent && std::chrono::steady_clock::now() < until) {
        if (rawBeingWritten(out)) {
            ::kill(pid, SIGINT);
            sent = true;
        }
        int status = 0;
        if (!sent && ::waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    if (!sent) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(sent) << "the RAW was never seen being written: " << readText(out + ".err");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << readText(out + ".err");
    const std::string first = readText(out + ".err");
    EXPECT_EQ(first.find("could not be written"), std::string::npos) << first;
    std::string resumed;
    EXPECT_EQ(runCommand(q(cli()) + " scan " + q(image) + " --output " + q(out) + args + " --resume 2>&1",
                         &resumed),
              0)
        << first << resumed;
    EXPECT_FALSE(fs::exists(sessionPathIn(out)));
    const auto got = treeContents(out);
    EXPECT_EQ(got.size(), expected.size()) << first << resumed;
    for (const auto& [path, bytes] : expected) {
        const auto it = got.find(path);
        EXPECT_TRUE(it != got.end() && it->second == bytes) << path << " differs or is missing\n"
                                                            << first << resumed;
    }
}

// The drive's identity taken while the reads were stopped is of zeros the card never gave: the
// recorder writes no session of it (one would refuse the resume of this very card) and says why.
TEST(SessionFile, AnIdentityTakenWhileTheReadsWereStoppedIsNeverWritten) {
    TempDir dir;
    const std::string image = dir.file("card.img");
    std::vector<std::uint8_t> bytes(4u << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 512);
    writeFileBytes(image, bytes);
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped);
        ScanState s;
        std::string error;
        std::unique_ptr<disk::Volume> v = platform::PosixVolume::open(image, error);
        ASSERT_TRUE(v) << error;
        s.driveHandle.attach(std::move(v));
        if (stopped) s.driveHandle.stopFlag() = true;
        std::string readError;
        ScanSession base;
        base.source = identifySource(s.driveHandle, image, 0, readError);
        base.startSector = 0;
        base.sectorsPerBlock = 1;
        base.scanArea = 8192;
        base.blockCount = fixedFromWhole(8192);
        const std::string path = dir.file(stopped ? "stopped.session" : "read.session");
        SessionRecorder recorder(path, base, std::chrono::milliseconds(0));
        EXPECT_EQ(recorder.writeNow({kFixedOne, 0, 0, 0}, s), !stopped);
        EXPECT_EQ(fs::exists(path), !stopped);
        EXPECT_EQ(recorder.takeError().empty(), !stopped);
    }
}

TEST(SessionFile, RoundTripsAndRejectsDamage) {
    TempDir dir;
    ScanSession x;
    x.source = {"/media/card 1/%odd\nname.img", 2, 1u << 30, "0123456789abcdef", "fedcba9876543210"};
    x.settings = {{"deep", "on"}, {"max-file-size", "6 MB"}, {"entropy", "1.0:7.9"}};
    x.startSector = 8192;
    x.sectorsPerBlock = 64;
    x.scanArea = 2000000;
    x.blockCount = fixedFromWhole(31122);
    x.reached = {fixedFromWhole(1500), 8192 + 1499 * 64, 8192 + 1490 * 64, 4};
    // A RAW and its preview at one sector are two files.
    x.files = {{8256, SessionEntry::State::Saved},
               {8256, SessionEntry::State::Saved, "CR2"},
               {9000, SessionEntry::State::Failed},
               {90000, SessionEntry::State::Listed}};
    // What reassembly held: an entropy must come back to the last bit, the map's tool-tip shows it.
    x.held.claimed = {{0, 5}, {9, 9}, {12, 31000}};
    x.held.held = {{8256, 7.912345678901234, 3}, {9000, 0.1 + 0.2, 0}};
    x.held.files = {{8320, 123457, {{1, 2}, {7, 9}}}};
    const std::string path = dir.file("quarrix.session");
    std::string error;
    ASSERT_TRUE(writeSession(path, x, error)) << error;
    ScanSession back;
    ASSERT_EQ(readSession(path, back, error), SessionRead::Ok) << error;
    EXPECT_EQ(back.source, x.source);
    EXPECT_EQ(back.settings, x.settings);
    EXPECT_EQ(back.reached, x.reached);
    EXPECT_EQ(back.files, x.files);
    EXPECT_EQ(back.held, x.held);
    EXPECT_EQ(back.blockCount, x.blockCount);
    EXPECT_EQ(sessionMismatch(back, x), "");
    EXPECT_EQ(readSession(dir.file("none"), back, error), SessionRead::Missing);

    const std::string text = readText(path);
    const struct {
        const char* name;
        std::string text;
    } broken[] = {
        {"cut short", text.substr(0, text.find("file "))},
        {"not a session", "hello\n"},
        {"bad number", std::string(text).replace(text.find("geometry 8192"), 13, "geometry 8x92")},
        {"position past the end",
         std::string(text).replace(text.find("reached 15000000"), 16, "reached 999999999")},
        {"unknown state", std::string(text).replace(text.find("listed"), 6, "lost")},
        {"claimed run backwards", std::string(text).replace(text.find("claimed 0 5"), 11, "claimed 5 0")},
        {"held without its blocks", std::string(text).replace(text.find(" 3\nheld"), 2, "")},
        {"pieces not a run", std::string(text).replace(text.find("7-9"), 3, "7+9")},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.name);
        std::ofstream(path, std::ios::trunc) << b.text;
        EXPECT_EQ(readSession(path, back, error), SessionRead::Damaged);
    }
}

// A session is trusted only when it is the one a scan wrote: any single flipped bit is refused (the
// checksum), and so is a session with a valid checksum that no scan could have written (a position
// off the block grid, a file count that is not the files', a file or a held photo twice, blocks past
// the card). A FIFO at the session's name is refused without being opened.
// Sessions no scan writes, of repeats or of more than the card can hold, are refused as they are read:
// repeated lines cost time at the resume for each repeat and memory for each line, without bound.
TEST(SessionFile, RepeatsAndSessionsLargerThanTheirCardAreRefused) {
    TempDir dir;
    ScanSession x;
    x.source = {"/media/card.img", 0, 64u << 20, "0123456789abcdef", "fedcba9876543210"};
    x.settings = {{"mode", "list"}};
    x.startSector = 100;
    x.sectorsPerBlock = 8;
    x.scanArea = 131072;
    x.blockCount = fixedFromWhole(16371);
    x.reached = {fixedFromWhole(1500), 100 + 1499 * 8, 0, 1};
    x.files = {{108, SessionEntry::State::Listed}};
    x.held.claimed = {{0, 5}};
    x.held.files = {{108, 4000, {{0, 3}}}};
    const std::string path = dir.file("quarrix.session");
    std::string error;
    ScanSession back;
    ASSERT_TRUE(writeSession(path, x, error)) << error;
    ASSERT_EQ(readSession(path, back, error, x.source.size), SessionRead::Ok) << error;

    const struct {
        const char* name;
        std::function<void(ScanSession&)> edit;
        std::uint64_t cardBytes;
        const char* why;
    } cases[] = {
        {"one photo put together 5,000 times",
         [](ScanSession& s) { s.held.files.assign(5000, s.held.files.front()); }, 64u << 20,
         "put together twice"},
        {"one run of blocks claimed 5,000 times",
         [](ScanSession& s) { s.held.claimed.assign(5000, s.held.claimed.front()); }, 64u << 20,
         "claimed twice"},
        {"overlapping claimed runs",
         [](ScanSession& s) {
             s.held.claimed.push_back({3, 9});
         },
         64u << 20, "claimed twice"},
        {"more photos put together than blocks",
         [](ScanSession& s) {
             s.held.files.clear();
             for (Sector k = 0; k < 17000; ++k)
                 s.held.files.push_back({100 + 8 * k, 512, {{k % 16000, k % 16000}}});
         },
         64u << 20, "more put lines"},
        {"more files than a block can start, in every block",
         [](ScanSession& s) {
             s.blockCount = fixedFromWhole(10);
             s.scanArea = 180;
             s.reached = {fixedFromWhole(5), 100 + 4 * 8, 0, 0};
             s.held = {};
             s.files.clear();
             for (Sector k = 0; k < 100; ++k) s.files.push_back({100 + k, SessionEntry::State::Listed});
             s.reached.filesDetected = 100;
         },
         64u << 20, "more file lines"},
        {"a session far larger than its card",
         [](ScanSession& s) {
             for (Sector k = 1; k < 60000; ++k) s.files.push_back({108 + 8 * k, SessionEntry::State::Listed});
             s.reached = {fixedFromWhole(16000), 100 + 15999 * 8, 0, 60000};
         },
         1u << 18, "larger than any session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanSession edited = x;
        c.edit(edited);
        ASSERT_TRUE(writeSession(path, edited, error)) << error;
        error.clear();
        EXPECT_EQ(readSession(path, back, error, c.cardBytes), SessionRead::Damaged);
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

TEST(SessionFile, EveryFlippedBitAndEveryImpossibleSessionIsRefused) {
    TempDir dir;
    ScanSession x;
    x.source = {"/media/card.img", 0, 1u << 30, "0123456789abcdef", "fedcba9876543210"};
    x.settings = {{"mode", "save"}, {"max-file-size", "100 MB"}};
    x.startSector = 8192;
    x.sectorsPerBlock = 64;
    x.scanArea = 2000000;
    x.blockCount = fixedFromWhole(31122);
    x.reached = {fixedFromWhole(1500), 8192 + 1499 * 64, 8192 + 1490 * 64, 2};
    x.files = {{8256, SessionEntry::State::Saved}, {9000, SessionEntry::State::Listed}};
    x.held.claimed = {{0, 5}};
    x.held.held = {{10240, 7.9, 3}};
    const std::string path = dir.file("quarrix.session");
    std::string error;
    ASSERT_TRUE(writeSession(path, x, error)) << error;
    ScanSession back;
    ASSERT_EQ(readSession(path, back, error), SessionRead::Ok) << error;
    const std::string text = readText(path);
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string flipped = text;
        flipped[i] = static_cast<char>(flipped[i] ^ (1 << (i % 8)));
        std::ofstream(path, std::ios::trunc | std::ios::binary) << flipped;
        if (readSession(path, back, error) != SessionRead::Damaged) ++accepted;
    }
    EXPECT_EQ(accepted, 0u) << "of " << text.size() << " single-bit flips";

    const struct {
        const char* name;
        std::function<void(ScanSession&)> edit;
    } impossible[] = {
        {"sector reached off its block", [](ScanSession& s) { s.reached.currentSector += 64 * 700; }},
        {"between two blocks", [](ScanSession& s) { s.reached.blockIndex += 5000; }},
        {"more files counted than listed", [](ScanSession& s) { s.reached.filesDetected = 3; }},
        {"a count past any integer", [](ScanSession& s) { s.reached.filesDetected = 2147483647; }},
        {"a file listed twice",
         [](ScanSession& s) {
             s.files.push_back(s.files.front());
             s.reached.filesDetected = 3;
         }},
        {"a container file listed twice",
         [](ScanSession& s) {
             s.files = {{8256, SessionEntry::State::Saved, "MP4"},
                        {8256, SessionEntry::State::Listed, "MP4"}};
         }},
        {"an extension that is no name", [](ScanSession& s) { s.files.back().extension = "../x"; }},
        {"a JPEG named by its extension", [](ScanSession& s) { s.files.back().extension = "JPG"; }},
        {"a photo held twice", [](ScanSession& s) { s.held.held.push_back(s.held.held.front()); }},
        {"a photo held past the position", [](ScanSession& s) { s.held.held.front().sector = 200000; }},
        {"claimed blocks past the card",
         [](ScanSession& s) {
             s.held.claimed.push_back({40000, 40001});
         }},
    };
    for (const auto& c : impossible) {
        SCOPED_TRACE(c.name);
        ScanSession edited = x;
        c.edit(edited);
        ASSERT_TRUE(writeSession(path, edited, error)) << error;
        EXPECT_EQ(readSession(path, back, error), SessionRead::Damaged);
    }

    const std::string fifo = dir.file("fifo.session");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readSession(fifo, back, error), SessionRead::Damaged);
}

}  // namespace
