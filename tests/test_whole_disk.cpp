// The bare `scan IMAGE --output DIR` on what users image with dd: whole disks with MBR or GPT tables,
// several partitions, photos outside every partition, cards with no file system or a broken boot
// sector, FAT16 with a large root directory. Every photo comes back pixel for pixel, once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "engine/scan/scan_session.h"
#include "platform/partition_table.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/cli_run.h"
#include "tests/fixtures/disk_images.h"
#include "tests/fixtures/real_cards.h"
#include "tests/fixtures/real_photos.h"

using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

std::uint64_t sectorsOf(const PhotoBytes& p) {
    return (p.size() + 511) / 512;
}

// Photos from `first` on, one to a slot of an odd number of `grid`-sector blocks: the distances
// between their starts vote for the grid about as often as those of files a camera writes do.
std::vector<RawPlacement> onGrid(const std::vector<PhotoBytes>& photos, std::uint64_t first,
                                 std::uint64_t grid) {
    std::uint64_t most = 0;
    for (const PhotoBytes& p : photos) most = std::max(most, sectorsOf(p));
    const std::uint64_t slot = grid * (2 * (most / grid / 2 + 1) + 1);
    std::vector<RawPlacement> out;
    for (std::size_t i = 0; i < photos.size(); ++i) out.push_back({first + i * slot, photos[i]});
    return out;
}

class WholeDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (cli().empty() || ::access(cli().c_str(), X_OK) != 0) GTEST_SKIP() << "QUARRIX_CLI is not set";
        if (std::string why = missingDiskTools(); !why.empty()) GTEST_SKIP() << why;
        std::string why;
        const RealPhotos* set = realPhotos(&why);
        if (!set) GTEST_SKIP() << why;
        photos_ = cardPhotos(*set, 8);
        ASSERT_GE(photos_.size(), 6u);
    }
    std::vector<PhotoBytes> pick(std::initializer_list<std::size_t> which) const {
        std::vector<PhotoBytes> out;
        for (std::size_t i : which) out.push_back(photos_[i]);
        return out;
    }
    std::vector<PhotoBytes> photos_;
    TempDir dir;
};

struct Case {
    const char* what;
    DiskImage disk;
    // Folder inside the output ("" for the output itself) and the photos that must come back there.
    std::map<std::string, std::vector<PhotoBytes>> expected;
    std::string note;  // what the command must say it scanned
};

TEST_F(WholeDisk, BareScanBringsBackEveryPhotoOnce) {
    // FAT32 wants 65525 clusters or more; 4 KiB clusters then need a disk of 300 MB (sparse files).
    const std::uint64_t diskSectors = 300 * 2048;
    const std::vector<PhotoBytes> all = pick({0, 1, 2, 3, 4, 5});
    std::vector<Case> cases;
    cases.push_back({"MBR disk with one FAT32 partition",
                     {"dos", 300, {{2048, diskSectors - 2048, "c", "-F 32 -s 8", all}}, {}},
                     {{"", all}},
                     "disk.img holds an MBR partition table; scanning partition 1 (FAT32"});
    cases.push_back({"GPT disk with one FAT32 partition",
                     {"gpt", 300, {{2048, diskSectors - 4096, "", "-F 32 -s 8", all}}, {}},
                     {{"", all}},
                     "disk.img holds a GPT partition table; scanning partition 1 (FAT32"});
    cases.push_back({"FAT16 with 1024 root entries and FAT32, each partition in its folder",
                     {"dos",
                      300,
                      {{2048, 40960, "6", "-F 16 -r 1024", pick({0, 1, 2})},
                       {43008, diskSectors - 43008, "c", "-F 32 -s 8", pick({3, 4, 5})}},
                      {}},
                     {{"partition-1", pick({0, 1, 2})}, {"partition-2", pick({3, 4, 5})}},
                     "into partition-1/"});
    cases.push_back(
        {"photos outside the partitions, as after a camera repartitioned the card",
         {"dos", 300, {{2048, 100000, "6", "-F 16", pick({0, 1, 2})}}, onGrid(pick({3, 4, 5}), 110016, 64)},
         {{"partition-1", pick({0, 1, 2})}, {"unpartitioned-102048-614399", pick({3, 4, 5})}},
         "sectors 102048 to 614399 outside the partitions, blocks of 64 sectors from sector 102080"});
    {
        // Raw placements count from the disk's start; the partition's grid from the partition's.
        std::vector<RawPlacement> inside = onGrid(pick({3, 4, 5}), 43008 + 1000, 16);
        cases.push_back(
            {"a partition without a file system beside one with",
             {"dos",
              300,
              {{2048, 40960, "6", "-F 16", pick({0, 1, 2})}, {43008, 200000, "83", "", {}}},
              inside},
             {{"partition-1", pick({0, 1, 2})}, {"partition-2", pick({3, 4, 5})}},
             "no boot record gives the scan geometry: scanning blocks of 16 sectors from sector 8"});
    }
    cases.push_back({"card with no file system: photos at a cluster grid, no boot record",
                     {"", 64, {}, onGrid(all, 3000, 32)},
                     {{"", all}},
                     "blocks of 32 sectors from sector 24"});
    cases.push_back({"FAT32 card whose boot sector was zeroed",
                     {"", 300, {{0, diskSectors, "", "-F 32 -s 8", all}}, {{0, PhotoBytes(512, 0)}}},
                     {{"", all}},
                     "no boot record gives the scan geometry: scanning blocks of 8 sectors"});
    cases.push_back({"FAT16 card with 1024 root entries",
                     {"", 64, {{0, 64 * 2048, "", "-F 16 -r 1024 -s 4", all}}, {}},
                     {{"", all}},
                     "Scan complete!"});
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sub = dir.file("case" + std::to_string(++n));
        fs::create_directories(sub);
        const std::string img = sub + "/disk.img", out = sub + "/out";
        const std::string made = makeDiskImage(img, c.disk);
        ASSERT_EQ(made, "");
        // Run from the image's folder, as a user types it: the notes then name it as typed.
        CliRun scan;
        scan.code =
            runCommand("cd " + q(sub) + " && " + q(cli()) + " scan disk.img --output out 2>&1", &scan.out);
        EXPECT_EQ(scan.code, 0) << scan.out;
        EXPECT_NE(scan.out.find(c.note), std::string::npos) << scan.out;
        EXPECT_EQ(scan.out.find("warning"), std::string::npos) << scan.out;
        std::size_t total = 0;
        for (const auto& [folder, photos] : c.expected) {
            const std::string where = sub + "/out" + (folder.empty() ? "" : "/" + folder);
            const Recovered got = recoveredPhotos(where, photos);
            EXPECT_EQ(got.found, photos.size()) << where << ": missing " << got.missing << "\n" << scan.out;
            EXPECT_TRUE(fs::exists(where + "/report.xml")) << where;
            total += photos.size();
        }
        // Nothing twice and nothing that is not one of the photos, in any folder.
        EXPECT_EQ(recoveredPhotos(sub + "/out", {}).files, total) << scan.out;
    }
}

}  // namespace

namespace {

// Sector numbers count from the start of their partition, so where there are several, --json says
// which partition each file lies in and --list heads each partition's sectors with its folder name.
TEST_F(WholeDisk, JsonAndListNameThePartitionOfEachSector) {
    DiskImage disk{
        "dos", 64, {{2048, 40960, "6", "-F 16", pick({0, 1})}, {43008, 40960, "6", "-F 16", pick({2})}}, {}};
    const std::string img = dir.file("two.img");
    ASSERT_EQ(makeDiskImage(img, disk), "");

    std::string json;
    // Standard output alone: it holds nothing but the objects.
    ASSERT_EQ(runCommand("(" + q(cli()) + " scan " + q(img) + " --output " + q(dir.file("out")) +
                             " --json 2>/dev/null)",
                         &json),
              0)
        << json;
    std::map<std::string, int> perPartition;
    std::istringstream lines(json);
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.rfind("{\"partition\":", 0), 0u) << line;
        ++perPartition[line.substr(13, line.find(',') - 13)];
        // The saved file lies in its partition's folder.
        EXPECT_NE(line.find("partition-" + line.substr(13, line.find(',') - 13) + "/"), std::string::npos)
            << line;
    }
    EXPECT_EQ(perPartition, (std::map<std::string, int>{{"1", 2}, {"2", 1}})) << json;

    // Each partition's summary counts its own candidates, not those of the partitions before it.
    std::string summary;
    ASSERT_EQ(runCommand(q(cli()) + " scan " + q(img) + " --output " + q(dir.file("out-summary")) + " 2>&1",
                         &summary),
              0)
        << summary;
    const std::regex summaryLine(R"(partition (\d): .* (\d+) candidates, (\d+) files found)");
    std::map<std::string, std::pair<int, int>> counts;
    for (auto it = std::sregex_iterator(summary.begin(), summary.end(), summaryLine);
         it != std::sregex_iterator(); ++it)
        counts[(*it)[1].str()] = {std::stoi((*it)[2].str()), std::stoi((*it)[3].str())};
    ASSERT_EQ(counts.size(), 2u) << summary;
    EXPECT_EQ(counts["1"].second, 2) << summary;
    EXPECT_EQ(counts["2"].second, 1) << summary;
    EXPECT_GE(counts["2"].first, 1) << summary;
    EXPECT_LT(counts["2"].first, counts["1"].first + 1)
        << "partition 2 has fewer photo starts than partition 1\n"
        << summary;

    std::string listed;
    ASSERT_EQ(runCommand("(" + q(cli()) + " scan " + q(img) + " --list 2>/dev/null)", &listed), 0) << listed;
    std::vector<std::string> heads;
    std::size_t sectors = 0;
    std::istringstream in(listed);
    for (std::string line; std::getline(in, line);) {
        if (line.find_first_not_of("0123456789") == std::string::npos)
            ++sectors;
        else
            heads.push_back(line);
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"partition-1:", "partition-2:"})) << listed;
    EXPECT_EQ(sectors, 3u) << listed;
    // What --list names is what save takes.
    std::istringstream again(listed);
    std::string line, head, first;
    while (std::getline(again, line) && first.empty()) {
        if (line == "partition-2:")
            head = line;
        else if (!head.empty())
            first = line;
    }
    ASSERT_FALSE(first.empty()) << listed;
    const std::string saved = dir.file("saved");
    ASSERT_EQ(runCommand(q(cli()) + " save " + q(img) + " --partition 2 " + first + " --output " + q(saved) +
                         " 2>&1"),
              0);
    EXPECT_EQ(recoveredPhotos(saved, pick({2})).found, 1u);
}

}  // namespace

namespace {

// A disk scan killed in its second partition, then resumed: the first partition, scanned to its end
// before, is not scanned again, the second goes on from its session, and every photo is there once.
TEST_F(WholeDisk, ResumeGoesOnInThePartitionThatWasInterrupted) {
    DiskImage disk{
        "dos",
        64,
        {{2048, 20480, "6", "-F 16", pick({0, 1})}, {22528, 81920, "6", "-F 16", pick({2, 3, 4, 5})}},
        {}};
    const std::string img = dir.file("disk.img"), out = dir.file("out");
    ASSERT_EQ(makeDiskImage(img, disk), "");
    // Read slowly, so that the kill lands inside the second partition.
    const std::string args = " scan " + q(img) + " --output " + q(out) + " --checkpoint-ms 0 --throttle 20";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string cmd = "exec " + q(cli()) + args + " >/dev/null 2>/dev/null";
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string session = quarrix::sessionPathIn(out + "/partition-2");
    bool killed = false;
    for (int i = 0; i < 120000 && !killed; ++i) {
        quarrix::ScanSession s;
        std::string error;
        if (quarrix::readSession(session, s, error) == quarrix::SessionRead::Ok && !s.files.empty()) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        int status = 0;
        if (!killed && ::waitpid(pid, &status, WNOHANG) == pid) break;
        ::usleep(500);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(killed) << "the scan ended before its second partition could be interrupted";

    std::string said;
    EXPECT_EQ(runCommand(q(cli()) + args + " --resume", &said), 0) << said;
    EXPECT_NE(said.find("partition 1 (FAT16, 10.5 MB) was scanned to its end before: not scanned again"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("resuming at block"), std::string::npos) << said;
    const Recovered got = recoveredPhotos(out, photos_);
    EXPECT_EQ(got.found, 6u) << got.missing << "\n" << said;
    EXPECT_EQ(got.files, 6u) << said;
}

}  // namespace

namespace {

std::vector<std::uint8_t> readAt(const std::string& path, std::uint64_t offset, std::size_t n) {
    std::vector<std::uint8_t> b(n);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    b.resize(std::fread(b.data(), 1, n, f));
    std::fclose(f);
    return b;
}

void writeAt(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& b) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_TRUE(f);
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
}

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}
void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Every entry of the primary GPT made the first one, with both checksums made good again.
void repeatFirstGptEntry(const std::string& img) {
    std::vector<std::uint8_t> header = readAt(img, 512, 512);
    ASSERT_EQ(std::memcmp(header.data(), "EFI PART", 8), 0);
    const std::uint64_t entriesAt = le32(&header[72]) * 512ull;
    const std::uint32_t count = le32(&header[80]), size = le32(&header[84]);
    std::vector<std::uint8_t> entries = readAt(img, entriesAt, std::size_t{count} * size);
    for (std::uint32_t i = 1; i < count; ++i) std::memcpy(&entries[i * size], &entries[0], size);
    writeAt(img, entriesAt, entries);
    putLe32(&header[88], quarrix::platform::crc32(entries.data(), entries.size()));
    putLe32(&header[16], 0);
    putLe32(&header[16], quarrix::platform::crc32(header.data(), le32(&header[12])));
    writeAt(img, 512, header);
}

// Tables that name their sectors oddly: a GPT whose 128 entries are all one partition is scanned
// once, not 128 times; an MBR entry of 0xFFFFFFFF sectors ("to the end") is taken to the disk's
// end, said so, not skipped. Either way every photo comes back, once.
TEST_F(WholeDisk, OddTablesScanEachStretchOfTheDiskOnce) {
    const std::uint64_t diskSectors = 300 * 2048;
    const std::vector<PhotoBytes> all = pick({0, 1, 2, 3, 4, 5});
    struct Odd {
        const char* what;
        DiskImage disk;
        void (*patch)(const std::string&);
        const char* note;
    };
    const std::vector<Odd> cases = {
        {"GPT of 128 copies of one entry",
         {"gpt", 300, {{2048, diskSectors - 4096, "", "-F 32 -s 8", all}}, {}},
         repeatFirstGptEntry,
         "127 partition entries name sectors that another partition holds: 2 (in partition 1), 3 (in "
         "partition 1), "
         "4 (in partition 1) and 124 more; each stretch of the disk is scanned once"},
        {"MBR entry of 0xFFFFFFFF sectors",
         {"dos", 300, {{2048, diskSectors - 2048, "c", "-F 32 -s 8", all}}, {}},
         [](const std::string& img) {
             std::vector<std::uint8_t> mbr = readAt(img, 0, 512);
             putLe32(&mbr[446 + 12], 0xFFFFFFFFu);
             writeAt(img, 0, mbr);
         },
         "partition 1 is given as reaching past the end of the disk (4294967295 sectors from sector 2048): "
         "it is "
         "taken to the disk's end, 612352 sectors"},
    };
    int n = 0;
    for (const Odd& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sub = dir.file("odd" + std::to_string(++n));
        fs::create_directories(sub);
        const std::string img = sub + "/disk.img", out = sub + "/out";
        ASSERT_EQ(makeDiskImage(img, c.disk), "");
        c.patch(img);
        CliRun scan;
        scan.code = runCommand(q(cli()) + " scan " + q(img) + " --output " + q(out) + " 2>&1", &scan.out);
        EXPECT_EQ(scan.code, 0) << scan.out;
        EXPECT_NE(scan.out.find(c.note), std::string::npos) << scan.out;
        const Recovered got = recoveredPhotos(out, all);
        EXPECT_EQ(got.found, all.size()) << got.missing << "\n" << scan.out;
        EXPECT_EQ(got.files, all.size()) << scan.out;
    }
}

}  // namespace

namespace {

// `info` on a whole disk shows what `scan` takes it for: the table, and each partition's file
// system and geometry, the same as `info --partition N` shows; not a guess at sector 0.
TEST_F(WholeDisk, InfoShowsTheTableAndEachPartitionAsScanSeesIt) {
    DiskImage disk{
        "dos",
        300,
        {{2048, 40960, "6", "-F 16", pick({0})}, {43008, 300 * 2048 - 43008, "c", "-F 32 -s 8", pick({1})}},
        {}};
    const std::string img = dir.file("disk.img");
    ASSERT_EQ(makeDiskImage(img, disk), "");
    std::string out;
    ASSERT_EQ(runCommand(q(cli()) + " info " + q(img) + " 2>&1", &out), 0) << out;
    EXPECT_EQ(out.find("not recognised"), std::string::npos) << out;
    EXPECT_NE(out.find("partition table: MBR"), std::string::npos) << out;
    for (const auto& [number, fsName] : {std::pair{1, "FAT16"}, std::pair{2, "FAT32"}}) {
        SCOPED_TRACE(number);
        std::string one;
        ASSERT_EQ(
            runCommand(q(cli()) + " info " + q(img) + " --partition " + std::to_string(number) + " 2>&1",
                       &one),
            0)
            << one;
        EXPECT_NE(one.find(std::string("file system: ") + fsName), std::string::npos) << one;
        // The partition's own lines, indented, in the whole disk's output.
        std::istringstream lines(one);
        std::string line;
        std::getline(lines, line);  // "source: ..." names the partition
        const std::size_t at = out.find("partition " + std::to_string(number) + ": sector ");
        ASSERT_NE(at, std::string::npos) << out;
        std::size_t from = at;
        while (std::getline(lines, line)) {
            const std::size_t found = out.find("  " + line + "\n", from);
            EXPECT_NE(found, std::string::npos) << line << "\n" << out;
            if (found != std::string::npos) from = found;
        }
    }
    // And scan takes the same geometry for partition 2.
    std::string two;
    ASSERT_EQ(runCommand(q(cli()) + " info " + q(img) + " --partition 2 2>&1", &two), 0);
    std::smatch start;
    ASSERT_TRUE(std::regex_search(two, start, std::regex(R"(start sector: (\d+))")));
    std::string scan;
    ASSERT_EQ(runCommand(q(cli()) + " scan " + q(img) + " --list 2>&1", &scan), 0) << scan;
    EXPECT_NE(scan.find("partition 2: "), std::string::npos);
    EXPECT_NE(scan.find("sectors from sector " + start[1].str()), std::string::npos) << scan;
}

}  // namespace
