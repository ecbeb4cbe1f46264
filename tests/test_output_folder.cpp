// What a scan writes into its output folder is its own: a file named by --report or --bad-sectors
// never lands on a photo, the session or the other one; a second scan into a folder a scan is
// running in is refused; what stands at a photo's name is told for what it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_run.h"
#include "tests/fixtures/real_photos.h"

using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kStart = 100;
constexpr int kSpc = 8;
const std::string kGeometry = " --start-sector 100 --block-size 8";

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class OutputFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (cli().empty() || ::access(cli().c_str(), X_OK) != 0) GTEST_SKIP() << "QUARRIX_CLI is not set";
        std::string why;
        const RealPhotos* set = realPhotos(&why);
        if (!set) GTEST_SKIP() << why;
        picked = pickPhotos(*set, 8u << 20, 3, 200u << 10, 2u << 20);
        ASSERT_GE(picked.size(), 2u) << "too few real photographs";
        CardBuilder card(24u << 20, kStart, kSpc);
        std::uint64_t cluster = 4;
        for (const RealPhoto& p : picked) {
            photos.push_back(card.place(cluster, readFileBytes(p.path)));
            cluster = photos.back().endCluster + 20;
        }
        image = dir.file("card.img");
        ASSERT_TRUE(card.writeFile(image));
    }

    std::string out0() const { return picked[0].path; }
    std::string out1() const { return picked[1].path; }
    std::string photoName(std::size_t i) const {
        return " " + std::to_string(photos[i].startSector) + ".JPG";
    }

    TempDir dir;
    std::string image;
    std::vector<Placement> photos;
    std::vector<RealPhoto> picked;
};

// A path the scan writes itself, given to --report or --bad-sectors, is refused before anything is
// read or written: the photo it would have become, the session the resume needs, the other option's
// file, the default report. Paths beside them are taken.
TEST_F(OutputFolder, ReportAndMapfileNeverNameAFileTheScanWritesItself) {
    struct Case {
        const char* name;
        std::string options;  // OUT stands for the output folder
        const char* refusal;  // "" when the run goes ahead
    };
    const std::vector<Case> cases = {
        {"report over a photo", "--report 'OUT/" + photoName(0) + "'", "--report"},
        {"mapfile over a photo", "--bad-sectors 'OUT/" + photoName(1) + "'", "--bad-sectors"},
        {"report over the session", "--report OUT/quarrix.session", "--report"},
        {"mapfile over the session", "--bad-sectors OUT/quarrix.session", "--bad-sectors"},
        {"both at one path", "--report OUT/run.xml --bad-sectors OUT/./run.xml", "names the same file"},
        {"mapfile over the default report", "--bad-sectors OUT/report.xml", "--bad-sectors"},
        {"original names: report at a photo's name", "--original-names --report OUT/DCIM/IMG_0001.JPG",
         "--report"},
        {"mapfile onto a device", "--bad-sectors /dev/null", "is not a file"},
        {"report and mapfile beside the photos", "--report OUT/run.xml --bad-sectors OUT/run.map", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file("out-" + std::to_string(++n));
        fs::create_directories(out + "/DCIM");
        std::string options = c.options;
        for (std::size_t at; (at = options.find("OUT")) != std::string::npos;) options.replace(at, 3, out);
        const CliRun r =
            runCli("scan " + q(image) + " --output " + q(out) + kGeometry + " " + options + " 2>&1");
        if (*c.refusal == 0) {
            EXPECT_EQ(r.code, 0) << r.out;
            EXPECT_TRUE(contains(readText(out + "/run.xml"), "<dfxml")) << r.out;
            EXPECT_TRUE(fs::exists(out + "/run.map")) << r.out;
        } else {
            EXPECT_EQ(r.code, 2) << r.out;
            EXPECT_TRUE(contains(r.out, c.refusal)) << r.out;
        }
        // Refused or not, every photo is a photo.
        for (std::size_t i = 0; *c.refusal == 0 && i < photos.size(); ++i) {
            const std::vector<std::uint8_t> bytes = readFileBytes(out + "/" + photoName(i));
            ASSERT_GE(bytes.size(), 2u) << photoName(i);
            EXPECT_TRUE(bytes[0] == 0xFF && bytes[1] == 0xD8) << photoName(i) << " is no JPEG";
        }
        if (*c.refusal) {
            std::size_t written = 0;
            for (const auto& e : fs::recursive_directory_iterator(out))
                if (e.is_regular_file()) ++written;
            EXPECT_EQ(written, 0u) << "a refused run wrote into the folder";
        }
    }
}

// Runs quarrix-cli with args in the background, its messages into errFile; returns its pid.
pid_t startCli(const std::string& args, const std::string& errFile) {
    const std::string cmd = "exec " + q(cli()) + " " + args + " >/dev/null 2>" + q(errFile);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

bool appears(const std::string& path, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!fs::exists(path) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return fs::exists(path);
}

// While a scan runs into a folder a second scan into it is refused, naming the running one, and the
// first goes on to its end with its session and report its own. A scan killed outright leaves its
// lock to no one: the next scan into the folder runs.
TEST_F(OutputFolder, ASecondScanIntoARunningScansFolderIsRefused) {
    struct Case {
        const char* name;
        int signal;  // 0: the first scan runs to its end
    };
    for (const Case& c : {Case{"while the first runs", 0}, Case{"after the first was killed", SIGKILL}}) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file(c.signal ? "killed" : "running");
        const std::string args =
            "scan " + q(image) + " --output " + q(out) + kGeometry + " --checkpoint-ms 0";
        const pid_t first = startCli(args + " --throttle 8", out + ".first");
        ASSERT_TRUE(appears(out + "/quarrix.session", std::chrono::seconds(30))) << readText(out + ".first");
        // Held still, however fast the machine: it runs, holding the folder, until let go.
        ::kill(first, SIGSTOP);
        if (c.signal) {
            ::kill(first, c.signal);
            ::waitpid(first, nullptr, 0);
        }
        const CliRun second = runCli(args + " 2>&1");
        if (c.signal) {
            EXPECT_EQ(second.code, 0) << second.out;
            EXPECT_GE(readFileBytes(out + "/" + photoName(0)).size(), photos[0].size);
            continue;
        }
        EXPECT_EQ(second.code, 2) << second.out;
        EXPECT_TRUE(contains(second.out, "another scan is writing into " + out)) << second.out;
        EXPECT_TRUE(contains(second.out, "pid " + std::to_string(first) + ": ")) << second.out;
        EXPECT_TRUE(fs::exists(out + "/quarrix.session")) << "the running scan's session was removed";
        ::kill(first, SIGCONT);
        int status = 0;
        ::waitpid(first, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(out + ".first");
        const std::string report = readText(out + "/report.xml");
        for (std::size_t i = 0; i < photos.size(); ++i) {
            EXPECT_GE(readFileBytes(out + "/" + photoName(i)).size(), photos[i].size) << photoName(i);
            EXPECT_TRUE(contains(report, "<filename>" + photoName(i) + "</filename>")) << report;
        }
        EXPECT_FALSE(fs::exists(out + "/.quarrix.lock")) << "a scan that ended leaves no lock file";
    }
}

// What stands at a photo's name in the output folder is told for what it is, each with the files it
// cost: a link is not called a folder, nor a FIFO. None of them is followed or opened.
TEST_F(OutputFolder, WhatStandsAtAPhotosNameIsToldAsItIs) {
    ASSERT_GE(photos.size(), 3u);
    struct Case {
        const char* name;
        std::function<void(const std::string& path, const std::string& dir)> plant;
        const char* told;
    };
    const std::vector<Case> cases = {
        {"a link to a file",
         [](const std::string& p, const std::string& d) {
             writeFileBytes(d + "/target", {'k'});
             ASSERT_EQ(::symlink((d + "/target").c_str(), p.c_str()), 0);
         },
         "a symbolic link is at its name"},
        {"a link to nothing",
         [](const std::string& p, const std::string& d) {
             ASSERT_EQ(::symlink((d + "/nowhere").c_str(), p.c_str()), 0);
         },
         "a link to nothing is at its name"},
        {"a FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "a FIFO is at its name"},
    };
    const std::string out = dir.file("planted");
    const std::string aside = dir.file("aside");
    fs::create_directories(out);
    fs::create_directories(aside);
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i].plant(out + "/" + photoName(i), aside);
    const CliRun r = runCli("scan " + q(image) + " --output " + q(out) + kGeometry + " 2>&1");
    EXPECT_EQ(r.code, 1) << r.out;
    for (const Case& c : cases)
        EXPECT_TRUE(contains(r.out, std::string(c.told) + " (1)")) << c.name << ": " << r.out;
    EXPECT_FALSE(contains(r.out, "Is a directory")) << r.out;
    EXPECT_EQ(readFileBytes(aside + "/target"), std::vector<std::uint8_t>{'k'});
    EXPECT_FALSE(fs::exists(aside + "/nowhere"));
}

// On a disk that fills up during the scan, the report written at an earlier checkpoint stays: the
// run says it could not be brought up to date, not that there is no report.
TEST_F(OutputFolder, AFullDiskKeepsTheReportOfTheLastCheckpointAndSaysSo) {
    // The second photo lies well past the first checkpoint (block 500), on a card read slowly: the
    // report's disk is filled once the first report is written there, before the second photo is
    // found.
    CardBuilder card(12u << 20, kStart, kSpc);
    const std::vector<std::uint8_t> first = readFileBytes(out0());
    card.place(4, first);
    card.place(2000, readFileBytes(out1()));
    const std::string sparse = dir.file("sparse.img"), img = dir.file("full.img");
    ASSERT_TRUE(card.writeFile(sparse));
    ASSERT_EQ(runCommand("cp --sparse=never " + q(sparse) + " " + q(img)),
              0);  // read at the card's pace throughout
    const std::string mnt = dir.file("small-disk");
    fs::create_directories(mnt);
    if (runCommand("mount -t tmpfs -o size=1m tmpfs " + q(mnt) + " 2>/dev/null") != 0)
        GTEST_SKIP() << "no small file system can be mounted here (needs root)";
    // The report alone on the small disk: what the scan removes at its end (the session) frees no
    // room there.
    const std::string out = dir.file("out"), reportPath = mnt + "/report.xml";
    const pid_t pid = startCli("scan " + q(img) + " --output " + q(out) + kGeometry + " --report " +
                                   q(reportPath) + " --threads 1 --checkpoint-ms 0 --throttle 4",
                               dir.file("full.err"));
    const bool reported = appears(reportPath, std::chrono::seconds(30));
    ::kill(pid, SIGSTOP);
    runCommand("dd if=/dev/zero of=" + q(mnt + "/filler") + " bs=4k 2>/dev/null");
    ::kill(pid, SIGCONT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string messages = readText(dir.file("full.err"));
    const std::string report = readText(reportPath);
    runCommand("umount " + q(mnt));
    ASSERT_TRUE(reported) << messages;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << messages;
    EXPECT_TRUE(fs::exists(out + "/ " + std::to_string(kStart + 2000 * kSpc) + ".JPG"))
        << messages;  // on the roomy disk
    EXPECT_TRUE(contains(report, "<filename> " + std::to_string(kStart + 4 * kSpc) + ".JPG</filename>"))
        << messages;
    EXPECT_FALSE(contains(messages, "no report")) << messages;
    EXPECT_TRUE(contains(messages, "could not bring the report up to date")) << messages;
}

// A Ctrl-C while the program votes for the geometry of a card without a file system stops the run
// before its scan: it says so, and says nothing of a file system not recognised, of a geometry not
// found, or of sectors not read; the folder gets no session and no report.
TEST_F(OutputFolder, ACtrlCDuringTheVoteSaysOnlyThatTheRunWasInterrupted) {
    const std::string out = dir.file("voting");
    const std::string img = dir.file("slow.img");
    ASSERT_EQ(runCommand("cp --sparse=never " + q(image) + " " + q(img)),
              0);  // read at the card's pace throughout
    const pid_t pid = startCli("scan " + q(img) + " --output " + q(out) + " --throttle 2", out + ".err");
    ASSERT_TRUE(catchesCtrlC(pid)) << readText(out + ".err");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string messages = readText(out + ".err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << messages;
    EXPECT_TRUE(contains(messages, "interrupted before the scan began")) << messages;
    for (const char* wrong : {"not recognised", "no usable scan geometry", "could not be read"})
        EXPECT_FALSE(contains(messages, wrong)) << wrong << ": " << messages;
    EXPECT_FALSE(fs::exists(out + "/quarrix.session"));
    EXPECT_FALSE(fs::exists(out + "/report.xml"));
}

}  // namespace
