// quarrix-cli on damaged cards and wrong input: what it says, what it writes and what it exits with.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "disk/bad_sectors.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/real_cards.h"
#include "tests/fixtures/real_photos.h"

using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* p = std::getenv(name);
    return p ? p : "";
}

struct CliRun {
    int code = -1;
    std::string out;  // standard output and error, together
};

CliRun runCli(const std::string& args, const std::string& prefix = "") {
    CliRun r;
    r.code = runCommand(prefix + q(env("QUARRIX_CLI")) + " " + args, &r.out);
    return r;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CliFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("QUARRIX_CLI").empty() || ::access(env("QUARRIX_CLI").c_str(), X_OK) != 0)
            GTEST_SKIP() << "QUARRIX_CLI is not set";
    }
    TempDir dir;
};

constexpr std::int64_t kStart = 100;
constexpr int kSpc = 8;
const std::string kGeometry = " --start-sector 100 --block-size 8";

// Three photos on a 16 MiB card image.
std::vector<Placement> threePhotoCard(CardBuilder& card) {
    std::vector<Placement> at;
    std::uint64_t cluster = 4;
    for (unsigned i = 0; i < 3; ++i) {
        JpegOptions o;
        o.seed = 700 + i;
        o.width = 1024;
        o.height = 768;
        at.push_back(card.place(cluster, makeJpeg(o)));
        cluster = at.back().endCluster + 50;
    }
    return at;
}

// The sectors an image file has bad, by way of the preloaded read shim; its log lists every read.
std::string badSectorPrefix(const std::string& img, const std::string& sectors, const std::string& log) {
    // The shim is no sanitizer build; in a sanitizer build of the program it must not come first.
    return "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + q(QUARRIX_EIO_PRELOAD) +
           " QUARRIX_EIO_PATH=" + q(img) + " QUARRIX_EIO_SECTORS=" + sectors + " QUARRIX_EIO_LOG=" + q(log) +
           " ";
}

int readsOf(const std::string& log, std::int64_t sector) {
    std::istringstream in(readText(log));
    std::int64_t first = 0, last = 0;
    int n = 0;
    while (in >> first >> last) n += first <= sector && sector <= last;
    return n;
}

TEST_F(CliFaults, UnreadableSectorsAreNamedCountedMappedAndMakeTheExitCodeOne) {
    if (::access(QUARRIX_EIO_PRELOAD, R_OK) != 0) GTEST_SKIP() << "no read shim";
    CardBuilder card(16 << 20, kStart, kSpc);
    const std::vector<Placement> at = threePhotoCard(card);
    const std::string img = dir.file("card.img");
    ASSERT_TRUE(card.writeFile(img));
    // One sector inside the second photo, and two together in the free space after the third.
    const std::int64_t inPhoto = at[1].startSector + 20;
    const std::int64_t apart =
        at[2].startSector + static_cast<std::int64_t>(at[2].endCluster - at[2].firstCluster) * kSpc + 3;
    const std::string bad =
        std::to_string(inPhoto) + "," + std::to_string(apart) + "," + std::to_string(apart + 1);

    const std::string log = dir.file("reads.log"), map = dir.file("card.map"), out = dir.file("out");
    CliRun r = runCli("scan " + q(img) + " --output " + q(out) + " --bad-sectors " + q(map) + kGeometry,
                      badSectorPrefix(img, bad, log));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(
        contains(r.out, "Sector " + std::to_string(inPhoto) + " could not be read: Input/output error"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Sectors " + std::to_string(apart) + " to " + std::to_string(apart + 1) +
                                    " could not be read: Input/output error"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "3 sectors of this drive could not be read")) << r.out;
    EXPECT_TRUE(fs::exists(out + "/ " + std::to_string(at[0].startSector) + ".JPG")) << r.out;
    EXPECT_TRUE(fs::exists(out + "/ " + std::to_string(at[2].startSector) + ".JPG")) << r.out;
    for (std::int64_t k : {inPhoto, apart, apart + 1}) EXPECT_LE(readsOf(log, k), 2) << "sector " << k;

    // The mapfile marks exactly those sectors bad, in byte positions, and covers the image.
    std::istringstream lines(readText(map));
    std::string line;
    std::map<std::uint64_t, std::pair<std::uint64_t, char>> blocks;
    bool statusLine = false;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (!statusLine) {
            statusLine = true;
            continue;
        }
        std::istringstream f(line);
        std::string pos, size;
        char status = 0;
        ASSERT_TRUE(f >> pos >> size >> status) << line;
        blocks[std::stoull(pos, nullptr, 16)] = {std::stoull(size, nullptr, 16), status};
    }
    std::uint64_t next = 0;
    std::vector<std::uint64_t> badAt;
    for (const auto& [pos, b] : blocks) {
        EXPECT_EQ(pos, next) << "blocks follow each other";
        next = pos + b.first;
        if (b.second == '-')
            badAt.push_back(pos);
        else
            EXPECT_EQ(b.second, '+');
    }
    EXPECT_EQ(next, card.size());
    EXPECT_EQ(badAt, (std::vector<std::uint64_t>{static_cast<std::uint64_t>(inPhoto) * 512,
                                                 static_cast<std::uint64_t>(apart) * 512}));
    EXPECT_EQ(blocks[static_cast<std::uint64_t>(apart) * 512].first, 1024u);

    // Without --bad-sectors the user is told how to get the map; save over the damaged photo is
    // incomplete as well.
    r = runCli("save " + q(img) + " " + std::to_string(at[1].startSector) + " --output " + q(out) + kGeometry,
               badSectorPrefix(img, bad, log));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "--bad-sectors FILE")) << r.out;

    // The same card without bad sectors: exit 0, and a map with nothing bad when one is asked for:
    // what the scan read is '+', and the sectors after its last whole block, which it never read,
    // (the last block, which the scan does not visit, and the part of a block after it) are '?' (not
    // tried), as GNU ddrescue's own tool reads them.
    r = runCli("scan " + q(img) + " --list --bad-sectors " + q(map) + kGeometry);
    EXPECT_EQ(r.code, 0) << r.out;
    const std::uint64_t scanned =
        static_cast<std::uint64_t>(
            kStart + ((static_cast<std::int64_t>(card.size() / 512) - kStart) / kSpc - 1) * kSpc) *
        512;
    const std::string clean = readText(map);
    EXPECT_TRUE(contains(
        clean, "\n0x00000000  0x" +
                   [&] {
                       char hex[16];
                       std::snprintf(hex, sizeof hex, "%08llX", static_cast<unsigned long long>(scanned));
                       return std::string(hex);
                   }() +
                   "  +\n"))
        << clean;
    if (std::system("command -v ddrescuelog >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no ddrescuelog (package gddrescue)";
    const std::string listed = dir.file("listed");
    ASSERT_EQ(std::system(("ddrescuelog -b512 --list-blocks='*/-' " + q(map) + " > " + q(listed)).c_str()),
              0);
    EXPECT_EQ(readText(listed), "") << "nothing failed on the clean card";
    ASSERT_EQ(std::system(("ddrescuelog -b512 --list-blocks='?' " + q(map) + " > " + q(listed)).c_str()), 0);
    std::string notTried;
    for (std::uint64_t k = scanned / 512; k < card.size() / 512; ++k) notTried += std::to_string(k) + "\n";
    EXPECT_EQ(readText(listed), notTried) << "only the sectors the scan never read are not tried";
}

// Wrong or hostile arguments: a clear message that does not echo a monster back, exit 2, and
// nothing created.
TEST_F(CliFaults, BadArgumentsAreRefusedClearly) {
    CardBuilder card(4 << 20, kStart, kSpc);
    const std::string img = dir.file("card.img"), out = dir.file("out");
    ASSERT_TRUE(card.writeFile(img));
    const std::string huge(300, '9');
    struct Case {
        std::string args;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"scan " + q(img) + " --list --entropy nan:nan" + kGeometry, "--entropy nan:nan: give LOW:HIGH"},
        {"scan " + q(img) + " --list --entropy 1:inf" + kGeometry, "--entropy 1:inf: give LOW:HIGH"},
        {"scan " + q(img) + " --list --block-size " + huge, "(300 digits)"},
        {"scan " + q(img) + " --list --start-sector " + huge + " --block-size 8",
         "--start-sector 99999999999999999999... (300 digits): more sectors than any drive has"},
        {"scan " + q(img) + " --list --start-sector -5 --block-size 8",
         "--start-sector -5: give a number of sectors"},
        {"scan " + q(img) + " --list --start-sector 18014398509481984 --block-size 8",
         "--start-sector 18014398509481984: more sectors than any drive has"},
        {"save " + q(img) + " " + huge + " --output " + q(out) + kGeometry,
         "not a sector number: 99999999999999999999..."},
        {"scan " + q(img) + " --output " + q(out) + " --bad-sectors " + q(dir.path()) + kGeometry,
         "is a folder"},
        {"scan " + q(img) + " --output " + q(out) + " --bad-sectors " + q(dir.file("no/such/map")) +
             kGeometry,
         "there is no folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.substr(0, 120));
        const CliRun r = runCli(c.args);
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_TRUE(contains(r.out, c.said)) << r.out;
        EXPECT_FALSE(contains(r.out, huge.substr(0, 40))) << "a huge number is echoed";
        EXPECT_FALSE(contains(r.out, "Override")) << r.out;
        EXPECT_FALSE(contains(r.out, "Scan complete!")) << r.out;
        EXPECT_FALSE(fs::exists(out)) << "nothing is created for a refused command";
    }
    // A card without a boot record is no bad argument: it is scanned with the geometry its photo
    // starts vote for, and the window's buttons are no help on the command line.
    const CliRun r = runCli("scan " + q(img) + " --list");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "the file system is not recognised")) << r.out;
    EXPECT_TRUE(
        contains(r.out, "no boot record gives the scan geometry: scanning every sector from sector 0"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Override")) << r.out;
}

// A scan area beyond the source (given by hand, or claimed by a boot record that the image falls
// short of) ends at the source's end and says so; info counts the blocks the scan visits.
TEST_F(CliFaults, ScanAreaEndsAtTheSourcesEnd) {
    if (!haveFatTools()) GTEST_SKIP() << "no mkfs.vfat/mcopy";
    JpegOptions o;
    o.width = 800;
    o.height = 600;
    const std::string img = dir.file("card.img");
    const FatCard fat = makeFat32Card(img, 64, {{"IMG_0001.JPG", makeJpeg(o)}});
    ASSERT_TRUE(fat.made) << fat.error;

    CliRun info = runCli("info " + q(img));
    ASSERT_EQ(info.code, 0) << info.out;
    CliRun scan = runCli("scan " + q(img) + " --list");
    ASSERT_EQ(scan.code, 0) << scan.out;
    const auto blocksOf = [](const std::string& text, const std::string& pattern) -> std::string {
        const auto at = text.find(pattern);
        if (at == std::string::npos) return "?";
        const auto from = at + pattern.size();
        return text.substr(from, text.find_first_not_of("0123456789", from) - from);
    };
    const std::string infoBlocks = blocksOf(info.out, "blocks: ");
    const auto visited = scan.out.find(" blocks of ");
    ASSERT_NE(visited, std::string::npos) << scan.out;
    const auto digits = scan.out.find_last_not_of("0123456789", visited - 1) + 1;
    EXPECT_EQ(scan.out.substr(digits, visited - digits), infoBlocks)
        << "info and scan count the same blocks\n"
        << info.out << scan.out;

    // A terabyte of scan area on a 64 MB card: done at once, and said.
    scan = runCli("scan " + q(img) + " --list --scan-area 2147483648 --start-sector " +
                  std::to_string(fat.dataStartSector) + " --block-size " +
                  std::to_string(fat.sectorsPerCluster));
    EXPECT_EQ(scan.code, 0) << scan.out;
    EXPECT_TRUE(contains(scan.out, "--scan-area 2147483648 is more than the source holds (131072 sectors)"))
        << scan.out;
    EXPECT_TRUE(contains(scan.out, std::to_string(fat.files[0].startSector))) << scan.out;

    // The image cut to half of what its boot record says: told, scanned to its end, exit 1.
    ASSERT_EQ(::truncate(img.c_str(), 32 << 20), 0);
    scan = runCli("scan " + q(img) + " --list");
    EXPECT_EQ(scan.code, 1) << scan.out;
    EXPECT_TRUE(contains(scan.out,
                         "The boot record gives a volume of 131072 sectors, but the drive holds only 65536"))
        << scan.out;
    EXPECT_TRUE(contains(scan.out, std::to_string(fat.files[0].startSector))) << scan.out;
}

// save writes a file only under the sector it starts at: a sector inside a photo or between photos
// is an error that names it, and a run of sectors gives the one photo that starts in it, once.
TEST_F(CliFaults, SaveWritesOnlyUnderAFilesOwnStart) {
    CardBuilder card(16 << 20, kStart, kSpc);
    const std::vector<Placement> at = threePhotoCard(card);
    const std::string img = dir.file("card.img"), out = dir.file("out");
    ASSERT_TRUE(card.writeFile(img));
    const std::int64_t first = at[1].startSector;
    std::string run;
    for (std::int64_t k = first - 8; k <= first + 12; ++k) run += " " + std::to_string(k);

    CliRun r = runCli("save " + q(img) + run + " --output " + q(out) + kGeometry);
    EXPECT_EQ(r.code, 1) << r.out;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".JPG") files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{" " + std::to_string(first) + ".JPG"}) << r.out;
    EXPECT_TRUE(contains(r.out, "no JPEG starts at sector " + std::to_string(first + 1) + ": nothing saved"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "no JPEG starts at sector " + std::to_string(first - 8) + ": nothing saved"))
        << r.out;

    // Saved again into the same folder: the same file is left alone, exit 0.
    r = runCli("save " + q(img) + " " + std::to_string(first) + " --output " + q(out) + kGeometry);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, out + "/ " + std::to_string(first) + ".JPG")) << r.out;
    std::size_t count = 0;
    for (const auto& e : fs::directory_iterator(out)) count += e.path().extension() == ".JPG";
    EXPECT_EQ(count, 1u);

    // A write that fails says why.
    const std::string full = dir.file("full");
    fs::create_directories(full + "/ " + std::to_string(first) + ".JPG");
    r = runCli("save " + q(img) + " " + std::to_string(first) + " --output " + q(full) + kGeometry);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(
        contains(r.out, "could not write " + full + "/ " + std::to_string(first) + ".JPG: Is a directory"))
        << r.out;
}

void putBE(std::uint8_t* p, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// A fixed VHD: the disk's bytes and a 512-byte footer.
std::vector<std::uint8_t> fixedVhd(std::vector<std::uint8_t> disk) {
    std::vector<std::uint8_t> f(512, 0);
    std::memcpy(f.data(), "conectix", 8);
    putBE(&f[8], 2, 4);
    putBE(&f[12], 0x00010000, 4);
    putBE(&f[16], ~std::uint64_t{0}, 8);
    putBE(&f[40], disk.size(), 8);
    putBE(&f[48], disk.size(), 8);
    putBE(&f[56], (disk.size() / 512 / 68) << 16 | 4 << 8 | 17, 4);
    putBE(&f[60], 2, 4);
    f[68] = 0x42;
    std::uint32_t sum = 0;
    for (std::uint8_t b : f) sum += b;
    putBE(&f[64], ~sum, 4);
    disk.insert(disk.end(), f.begin(), f.end());
    return disk;
}

// The source is never opened for writing, whatever it is: the system calls prove it. Container
// formats once went through the image library's own detection, whose back ends open files for
// writing; damaged containers and lookalikes are included.
TEST_F(CliFaults, NoSourceIsEverOpenedForWriting) {
    const std::string strace = findTool("strace");
    if (strace.empty()) GTEST_SKIP() << "no strace";
    CardBuilder card(4 << 20, kStart, kSpc);
    threePhotoCard(card);
    const std::vector<std::uint8_t> bytes = card.bytes();
    const std::string src = dir.file("sources");
    fs::create_directories(src);
    const auto put = [&](const std::string& name, std::vector<std::uint8_t> b) {
        EXPECT_TRUE(writeFileBytes(src + "/" + name, b));
        return src + "/" + name;
    };
    const auto headed = [&](const std::string& head) {
        std::vector<std::uint8_t> b = bytes;
        std::copy(head.begin(), head.end(), b.begin());
        return b;
    };
    std::vector<std::string> sources = {
        put("card.img", bytes),
        put("disk.vhd", fixedVhd(bytes)),
        put("sparse.vmdk", headed("KDMV")),
        put("cowd.vmdk", headed("COWD")),
        put("descriptor.vmdk", headed("# Disk DescriptorFile\n")),
        put("image.aff", headed(std::string("AFF10\r\n\0", 8))),
        put("image.E01", headed(std::string("EVF\x09\x0d\x0a\xff\x00", 8))),
        put("disk.dmg", bytes),
    };
    put("split.001", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + (2 << 20)));
    put("split.002", std::vector<std::uint8_t>(bytes.begin() + (2 << 20), bytes.end()));
    sources.push_back(src + "/split.001");
    const std::string ewfacquire = findTool("ewfacquire");
    if (!ewfacquire.empty()) {
        std::string out;
        if (runCommand(q(ewfacquire) + " -u -t " + q(src + "/real") + " -f encase6 -c deflate:fast -S 1MiB " +
                           q(src + "/card.img"),
                       &out) == 0)
            sources.push_back(src + "/real.E01");
    }
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        for (const std::string& command : {"info " + q(source), "scan " + q(source) + " --list" + kGeometry,
                                           "sources " + q(source), "vote " + q(source)}) {
            const std::string log = dir.file("trace.log");
            std::string out;
            runCommand(q(strace) + " -f -qq -e trace=open,openat,openat2,creat,truncate -o " + q(log) + " " +
                           q(env("QUARRIX_CLI")) + " " + command,
                       &out);
            const std::string trace = readText(log);
            ASSERT_TRUE(contains(trace, src + "/")) << "the source was not opened at all: " << command << "\n"
                                                    << out;
            std::istringstream lines(trace);
            std::string line;
            while (std::getline(lines, line)) {
                if (!contains(line, src + "/")) continue;
                EXPECT_TRUE(contains(line, "O_RDONLY") && !contains(line, "O_RDWR") &&
                            !contains(line, "O_WRONLY") && !contains(line, "O_CREAT") &&
                            !contains(line, "O_TRUNC") && !contains(line, "creat(") &&
                            !contains(line, "truncate("))
                    << command << ": " << line;
            }
        }
    }
}

TEST_F(CliFaults, VoteWithoutVotesSuggestsNothing) {
    CardBuilder card(2 << 20, kStart, kSpc);
    const std::string img = dir.file("blank.img");
    ASSERT_TRUE(card.writeFile(img));
    const CliRun r = runCli("vote " + q(img));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "no votes: fewer than two photo starts")) << r.out;
    EXPECT_FALSE(contains(r.out, "block size:")) << r.out;
}

// A bad sector in the first FAT (or anywhere in the boot area but the boot sector) costs neither the
// geometry nor the free-space map: the FAT is read from its second copy, every photo comes back, and
// the run ends incomplete (1) because a sector could not be read, naming it.
TEST_F(CliFaults, ABadSectorInTheFatCostsOnlyThatSector) {
    if (::access(QUARRIX_EIO_PRELOAD, R_OK) != 0) GTEST_SKIP() << "no read shim";
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.vfat/mcopy not installed";
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    const std::vector<std::vector<std::uint8_t>> photos = cardPhotos(*set, 4);
    ASSERT_GE(photos.size(), 3u);
    const std::string img = dir.file("fat.img");
    const RealPhotoCard card = makeRealPhotoCard(img, 16, photos);
    ASSERT_TRUE(card.made) << card.error;
    const std::vector<std::uint8_t> boot = readFileRange(img, 0, 512);
    const std::int64_t reserved = boot[14] | (boot[15] << 8);
    const std::string bad = std::to_string(reserved + 1);  // the first FAT's second sector
    // Every photo is a live file, so the free-space scan finds none; it must still run on the map
    // made from the second FAT.
    for (const bool freeSpace : {false, true}) {
        SCOPED_TRACE(freeSpace ? "--free-space" : "whole volume");
        const std::string tag = freeSpace ? "free" : "all";
        const std::string log = dir.file("reads-" + tag + ".log"), out = dir.file("out-" + tag);
        const CliRun r = runCli("scan " + q(img) + " --output " + q(out) + (freeSpace ? " --free-space" : ""),
                                badSectorPrefix(img, bad, log));
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(contains(r.out, "1 sector of this drive could not be read (sector " + bad + ")"))
            << r.out;
        for (std::int64_t s : card.starts)
            EXPECT_EQ(fs::exists(out + "/ " + std::to_string(s) + ".JPG"), !freeSpace) << s << "\n" << r.out;
        EXPECT_LE(readsOf(log, reserved + 1), 2);
    }
}

// A SIGTERM while the card takes its time over a dead region: the program does not wait for the
// request in flight (20 s here, a dead block's retries), ends as cancelled with its summary, keeps the
// session for --resume, and the photos it saved before are whole.
TEST_F(CliFaults, SigtermWhileTheCardRetriesEndsAtOnce) {
    if (::access(QUARRIX_EIO_PRELOAD, R_OK) != 0) GTEST_SKIP() << "no read shim";
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    const std::vector<std::vector<std::uint8_t>> photos = cardPhotos(*set, 3);
    ASSERT_GE(photos.size(), 2u);
    const std::string img = dir.file("dying.img");
    const RealPhotoCard card = makeRealPhotoCard(img, 16, photos);
    ASSERT_TRUE(card.made) << card.error;
    const auto sectors = static_cast<std::int64_t>(fs::file_size(img) / 512);
    const std::int64_t dead = sectors * 3 / 4;  // free space, well after the photos
    const std::string bad = std::to_string(dead) + "-" + std::to_string(dead + 4095);
    const std::string log = dir.file("reads.log"), out = dir.file("out");
    const std::string cmd = badSectorPrefix(img, bad, log) + "QUARRIX_EIO_DELAY_MS=20000 exec " +
                            q(env("QUARRIX_CLI")) + " scan " + q(img) + " --as-found --output " + q(out) +
                            " >" + q(dir.file("stdout")) + " 2>" + q(dir.file("stderr"));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Until a request of the dead region is in flight.
    bool inFlight = false;
    for (int i = 0; i < 12000 && !inFlight; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::istringstream in(readText(log));
        std::int64_t first = 0, last = 0;
        while (!inFlight && in >> first >> last) inFlight = last >= dead && first < dead + 4096;
    }
    int status = 0;
    if (!inFlight) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the scan never reached the dead region";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - sent < std::chrono::seconds(60)) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    // Far less than the one request it would have waited for: it did not wait.
    EXPECT_LT(took, 10.0) << "the stop waited for the card";
    const std::string err = readText(dir.file("stderr")) + readText(dir.file("stdout"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status << "\n" << err;
    EXPECT_TRUE(contains(err, "(cancelled)")) << err;
    EXPECT_TRUE(fs::exists(out + "/quarrix.session")) << "the session is kept for --resume\n" << err;
    for (std::size_t i = 0; i < card.starts.size(); ++i) {
        const std::string path = out + "/ " + std::to_string(card.starts[i]) + ".JPG";
        // As found is up to the end marker: what follows it on the card is no part of the photo.
        std::vector<std::uint8_t> toEnd = photos[i];
        while (toEnd.size() >= 2 && !(toEnd[toEnd.size() - 2] == 0xFF && toEnd.back() == 0xD9))
            toEnd.pop_back();
        EXPECT_TRUE(readFileBytes(path) == toEnd) << path;
    }
    for (const auto& e : fs::directory_iterator(out))
        EXPECT_NE(e.path().extension(), ".part") << "a half-written file left behind: " << e.path();
}

// --cache-card: the card is read once into an image beside its mapfile, the scan of the image gives
// the files a scan of the card gives, and no read of the card comes after the imaging; the image can
// be scanned again later with the command the note gives.
TEST_F(CliFaults, CacheCardReadsTheCardOnceAndScansTheImage) {
    if (::access(QUARRIX_EIO_PRELOAD, R_OK) != 0) GTEST_SKIP() << "no read shim";
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    const std::vector<std::vector<std::uint8_t>> photos = cardPhotos(*set, 4);
    ASSERT_GE(photos.size(), 3u);
    const std::string img = dir.file("card.img");
    const RealPhotoCard card = makeRealPhotoCard(img, 16, photos);
    ASSERT_TRUE(card.made) << card.error;
    const auto sectors = static_cast<std::int64_t>(fs::file_size(img) / 512);
    // A bad sector inside the second photo and a dead region in free space.
    const std::int64_t inPhoto = card.starts[1] + 40, dead = sectors * 3 / 4;
    const std::string bad =
        std::to_string(inPhoto) + "," + std::to_string(dead) + "-" + std::to_string(dead + 4095);
    const std::string direct = dir.file("direct"), cached = dir.file("cached"), cache = dir.file("cache");
    fs::create_directories(cache);
    const std::string log = dir.file("reads.log"), log2 = dir.file("reads2.log");
    CliRun a = runCli("scan " + q(img) + " --output " + q(direct), badSectorPrefix(img, bad, log));
    CliRun b = runCli("scan " + q(img) + " --output " + q(cached) + " --cache-card " + q(cache),
                      badSectorPrefix(img, bad, log2));
    EXPECT_EQ(b.code, 1) << b.out;
    const std::string image = cache + "/quarrix-cache-card.img", map = image + ".map";
    EXPECT_TRUE(contains(b.out, "the card is cached in " + image)) << b.out;
    ASSERT_TRUE(fs::exists(image) && fs::exists(map)) << b.out;
    EXPECT_EQ(fs::file_size(image), fs::file_size(img));
    // What a photo no bad sector touches comes back the same either way.
    for (std::size_t i = 0; i < card.starts.size(); ++i) {
        if (i == 1) continue;
        const std::string name = "/ " + std::to_string(card.starts[i]) + ".JPG";
        EXPECT_EQ(readFileBytes(direct + name), readFileBytes(cached + name)) << name << "\n" << b.out;
        EXPECT_FALSE(readFileBytes(cached + name).empty());
    }
    EXPECT_TRUE(fs::exists(cached + "/ " + std::to_string(card.starts[1]) + ".JPG"))
        << "the damaged photo is saved";
    // The card was read once, by the imaging: the scan read the image, not the card. (A request that
    // meets a bad sector is logged whole but reads only up to it: those are left out.)
    std::istringstream reads(readText(log2));
    std::int64_t first = 0, last = 0, asked = 0;
    while (reads >> first >> last)
        if (!(first <= inPhoto && inPhoto <= last) && !(first < dead + 4096 && last >= dead))
            asked += last - first + 1;
    EXPECT_LE(asked, sectors) << "the card was read more than once";
    EXPECT_LE(readsOf(log2, inPhoto), 2);
    // Later, without the card: the image and its mapfile.
    CliRun c = runCli("scan " + q(image) + " --known-bad " + q(map) + " --list");
    EXPECT_EQ(c.code, 1) << c.out;
    for (std::int64_t st : card.starts) EXPECT_TRUE(contains(c.out, std::to_string(st))) << c.out;
}

}  // namespace

namespace {

// --cache-card DIR makes a folder that is missing, as --output does, and takes it away again when the
// run is refused before anything is cached in it.
TEST_F(CliFaults, CacheCardMakesItsFolderAndRemovesItWhenRefused) {
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    const std::vector<std::vector<std::uint8_t>> photos = cardPhotos(*set, 2);
    ASSERT_GE(photos.size(), 1u);
    const std::string img = dir.file("card.img");
    const RealPhotoCard card = makeRealPhotoCard(img, 8, photos);
    ASSERT_TRUE(card.made) << card.error;
    struct Row {
        const char* name;
        std::string extra;
        int code;
        bool folderKept;
    };
    const std::vector<Row> rows = {
        {"cached", "", 0, true},
        {"refused: the mapfile is missing", " --known-bad " + q(dir.file("none.map")), 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string parent = dir.file(std::string("cache-") + (row.folderKept ? "a" : "b"));
        const std::string cache = parent + "/deeper";
        const CliRun r =
            runCli("scan " + q(img) + " --output " + q(dir.file(std::string("out-") + row.name)) +
                   " --cache-card " + q(cache) + row.extra);
        EXPECT_EQ(r.code, row.code) << r.out;
        EXPECT_FALSE(contains(r.out, "is not a folder")) << r.out;
        EXPECT_EQ(fs::exists(parent), row.folderKept) << r.out;
        if (row.folderKept) {
            EXPECT_TRUE(fs::exists(cache + "/quarrix-cache-card.img")) << r.out;
            for (std::int64_t st : card.starts)
                EXPECT_FALSE(readFileBytes(dir.file(std::string("out-") + row.name) + "/ " +
                                           std::to_string(st) + ".JPG")
                                 .empty());
        }
    }
}

}  // namespace

namespace {

// Every sector a mapfile marks bad ('-'), in sectors of the volume.
quarrix::disk::BadSectorSet badInMapfile(const std::string& text) {
    quarrix::disk::BadSectorSet out;
    std::istringstream in(text);
    std::string line;
    bool status = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (!status) {
            status = true;
            continue;
        }
        std::istringstream l(line);
        std::string pos, size;
        char c = 0;
        if (!(l >> pos >> size >> c) || c != '-') continue;
        const auto first = static_cast<std::int64_t>(std::stoull(pos, nullptr, 0) / 512);
        out.add({first, first + static_cast<std::int64_t>(std::stoull(size, nullptr, 0) / 512)});
    }
    return out;
}

// A scan of a dying card stopped in a dead region keeps, beside its session, the mapfile of what it
// found; --resume takes it up, so no sector the first run found bad is asked for again (the scan
// read ahead of where it stopped, so the resumed scan reads those sectors' blocks once more).
TEST_F(CliFaults, ResumeAsksNoSectorAgainThatTheFirstRunFoundBad) {
    if (::access(QUARRIX_EIO_PRELOAD, R_OK) != 0) GTEST_SKIP() << "no read shim";
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    const std::vector<std::vector<std::uint8_t>> photos = cardPhotos(*set, 3);
    ASSERT_GE(photos.size(), 2u);
    const std::string img = dir.file("dying.img");
    const RealPhotoCard card = makeRealPhotoCard(img, 16, photos);
    ASSERT_TRUE(card.made) << card.error;
    const auto sectors = static_cast<std::int64_t>(fs::file_size(img) / 512);
    const std::int64_t dead = sectors * 3 / 4;
    // Bad sectors scattered through a stretch of free space: each a failing read of its own.
    std::string bad;
    quarrix::disk::BadSectorSet planted;
    for (std::int64_t k = dead; k < dead + 60 * 300; k += 300) {
        bad += (bad.empty() ? "" : ",") + std::to_string(k);
        planted.add({k, k + 1});
    }
    const std::string log = dir.file("reads.log"), log2 = dir.file("reads2.log"), out = dir.file("out");
    const std::string cmd = badSectorPrefix(img, bad, log) + "QUARRIX_EIO_DELAY_MS=100 exec " +
                            q(env("QUARRIX_CLI")) + " scan " + q(img) + " --output " + q(out) + " >" +
                            q(dir.file("stdout")) + " 2>" + q(dir.file("stderr"));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Until the scan has met a few of them.
    int met = 0;
    for (int i = 0; i < 12000 && met < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::istringstream in(readText(log));
        std::int64_t first = 0, last = 0;
        met = 0;
        while (in >> first >> last) met += planted.anyIn(first, last + 1);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string err = readText(dir.file("stderr")) + readText(dir.file("stdout"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status << "\n" << err;
    const std::string map = out + "/quarrix.session.map";
    ASSERT_TRUE(fs::exists(map)) << "no mapfile beside the session\n" << err;
    const quarrix::disk::BadSectorSet found = badInMapfile(readText(map));
    ASSERT_FALSE(found.empty()) << readText(map);

    const CliRun r =
        runCli("scan " + q(img) + " --output " + q(out) + " --resume", badSectorPrefix(img, bad, log2));
    EXPECT_EQ(r.code, 1) << r.out;
    std::istringstream reads(readText(log2));
    std::int64_t first = 0, last = 0;
    int again = 0;
    while (reads >> first >> last) again += found.anyIn(first, last + 1);
    EXPECT_EQ(again, 0) << "the resumed scan asked again for sectors the first run found bad\n" << r.out;
    for (std::int64_t st : card.starts)
        EXPECT_TRUE(fs::exists(out + "/ " + std::to_string(st) + ".JPG")) << r.out;
    EXPECT_FALSE(fs::exists(map)) << "the completed scan leaves no session mapfile";
}

}  // namespace
