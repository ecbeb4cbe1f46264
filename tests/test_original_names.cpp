// The names a card's file system still holds: read from its directories (live and deleted entries
// on FAT16, FAT32, exFAT and NTFS), carried into the JSON lines and the report, and, with
// --original-names, the paths the photos are saved under, made safe whatever the card holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "engine/scan/original_path.h"
#include "platform/original_names.h"
#include "platform/source.h"
#include "report/json.h"
#include "report/report.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_run.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/real_cards.h"
#include "tests/fixtures/real_photos.h"

namespace fs = std::filesystem;
using namespace quarrix;
using namespace quarrix::fixtures;

namespace {

struct CardPhoto {
    std::string name;  // as written into the card's folder
    bool deleted = false;
    std::vector<std::uint8_t> bytes;
};

// The name a scan should report for a photo: FAT loses a deleted short name's first character.
std::string expectedName(const CardPhoto& p, bool fat) {
    return p.deleted && fat ? "_" + p.name.substr(1) : p.name;
}

std::string quoted(const std::string& s) {
    return q(s);
}

std::string run(const std::string& cmd) {
    std::string out;
    return runCommand(cmd, &out) == 0 ? "" : cmd + ": " + out;
}

// --- FAT16 and FAT32 by mkfs.vfat and mtools, the photos deleted with mdel as a camera deletes them.
std::string makeFatCard(const std::string& img, int bits, const std::vector<CardPhoto>& photos) {
    for (const char* tool : {"mkfs.vfat", "mcopy", "mmd", "mdel"})
        if (findTool(tool).empty()) return std::string(tool) + " is missing";
    const std::string mt = "MTOOLS_SKIP_CHECK=1 ";
    const int mb = bits == 32 ? 64 : 32;
    std::string why = run("truncate -s " + std::to_string(mb) + "M " + quoted(img) + " && " +
                          quoted(findTool("mkfs.vfat")) + " -F " + std::to_string(bits) +
                          (bits == 32 ? " -s 1" : "") + " -n CANON " + quoted(img));
    if (why.empty())
        why = run(mt + quoted(findTool("mmd")) + " -i " + quoted(img) + " ::DCIM ::DCIM/100CANON");
    for (const CardPhoto& p : photos) {
        if (!why.empty()) break;
        const std::string src = img + ".src";
        if (!writeFileBytes(src, p.bytes)) return "cannot write " + src;
        why = run(mt + quoted(findTool("mcopy")) + " -i " + quoted(img) + " " + quoted(src) +
                  " ::DCIM/100CANON/" + p.name);
        ::unlink(src.c_str());
    }
    for (const CardPhoto& p : photos)
        if (why.empty() && p.deleted)
            why = run(mt + quoted(findTool("mdel")) + " -i " + quoted(img) + " ::DCIM/100CANON/" + p.name);
    return why;
}

// --- exFAT: exfatprogs writes no files without mounting, so the folders and their entry sets are
// written here as the exFAT layout gives them (boot sector fields, allocation bitmap, File, Stream
// Extension and File Name entries with their checksum and name hash), every file in one run of
// clusters (NoFatChain). A deleted set has the in-use bit of each entry type cleared, as a camera
// leaves it; its clusters are free in the bitmap.

// 2024-05-01 10:20:30, as exFAT stamps pack it.
constexpr std::uint32_t kExfatStamp = (44u << 25) | (5u << 21) | (1u << 16) | (10u << 11) | (20u << 5) | 15u;
constexpr const char* kExfatTime = "2024-05-01T10:20:30Z";

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    put32(b, at, static_cast<std::uint32_t>(v));
    put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::vector<std::uint8_t> exfatEntrySet(const std::string& name, bool dir, std::uint32_t cluster,
                                        std::uint64_t size, bool deleted) {
    const std::size_t nameEntries = (name.size() + 14) / 15;
    std::vector<std::uint8_t> set(32 * (2 + nameEntries), 0);
    set[0] = 0x85;
    set[1] = static_cast<std::uint8_t>(1 + nameEntries);
    put16(set, 4, dir ? 0x10 : 0x20);
    put32(set, 8, kExfatStamp);
    put32(set, 12, kExfatStamp);
    put32(set, 16, kExfatStamp);
    set[32] = 0xC0;
    set[33] = 0x03;  // allocation possible, no FAT chain
    set[35] = static_cast<std::uint8_t>(name.size());
    std::uint16_t hash = 0;
    for (char c : name) {
        const auto up = static_cast<std::uint16_t>(std::toupper(static_cast<unsigned char>(c)));
        for (std::uint8_t byte : {static_cast<std::uint8_t>(up), static_cast<std::uint8_t>(up >> 8)})
            hash = static_cast<std::uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + byte);
    }
    put16(set, 36, hash);
    put64(set, 40, size);
    put32(set, 52, cluster);
    put64(set, 56, size);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const std::size_t entry = 64 + 32 * (i / 15);
        set[entry] = 0xC1;
        put16(set, entry + 2 + 2 * (i % 15), static_cast<unsigned char>(name[i]));
    }
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (i == 2 || i == 3) continue;
        sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    put16(set, 2, sum);
    if (deleted)
        for (std::size_t e = 0; e < set.size(); e += 32) set[e] &= 0x7F;
    return set;
}

std::string makeExfatCard(const std::string& img, const std::vector<CardPhoto>& photos) {
    if (findTool("mkfs.exfat").empty()) return "mkfs.exfat is missing";
    if (std::string why = run("truncate -s 64M " + quoted(img) + " && " + quoted(findTool("mkfs.exfat")) +
                              " " + quoted(img));
        !why.empty())
        return why;
    std::vector<std::uint8_t> card = readFileBytes(img);
    if (card.size() < (64u << 20)) return "cannot read " + img + " back";
    // Boot sector: FAT at 80, cluster heap at 88, root directory's cluster at 96, shifts at 108 and 109.
    const std::uint64_t fatAt = std::uint64_t{get32(card, 80)} * 512,
                        heap = std::uint64_t{get32(card, 88)} * 512;
    const std::uint32_t root = get32(card, 96);
    if (card[108] != 9) return "not 512-byte sectors";
    const std::uint64_t clusterBytes = std::uint64_t{512} << card[109];
    const auto at = [&](std::uint32_t c) { return heap + (c - 2) * clusterBytes; };
    std::uint32_t bitmap = 0;
    for (std::uint64_t e = at(root); e < at(root) + clusterBytes; e += 32)
        if (card[e] == 0x81) bitmap = get32(card, e + 20);
    if (bitmap == 0) return "no allocation bitmap entry in the root";
    std::uint32_t next = 2;
    while (card[at(bitmap) + (next - 2) / 8] >> ((next - 2) % 8) & 1) ++next;
    const auto allocate = [&](std::uint64_t bytes, bool live) {
        const std::uint32_t first = next;
        const auto n = static_cast<std::uint32_t>((bytes + clusterBytes - 1) / clusterBytes);
        for (std::uint32_t c = first; c < first + n; ++c) {
            if (live) card[at(bitmap) + (c - 2) / 8] |= static_cast<std::uint8_t>(1u << ((c - 2) % 8));
            std::vector<std::uint8_t> link(4);
            put32(link, 0, c + 1 == first + n || !live ? 0xFFFFFFFF : c + 1);
            if (live)
                std::copy(link.begin(), link.end(),
                          card.begin() + static_cast<std::ptrdiff_t>(fatAt + 4 * c));
        }
        next += n;
        return first;
    };
    const auto append = [&](std::uint32_t dirCluster, const std::vector<std::uint8_t>& set) {
        std::uint64_t e = at(dirCluster);
        while (card[e] != 0) e += 32;
        std::copy(set.begin(), set.end(), card.begin() + static_cast<std::ptrdiff_t>(e));
    };
    const std::uint32_t dcim = allocate(clusterBytes, true), canon = allocate(clusterBytes, true);
    append(root, exfatEntrySet("DCIM", true, dcim, clusterBytes, false));
    append(dcim, exfatEntrySet("100CANON", true, canon, clusterBytes, false));
    for (const CardPhoto& p : photos) {
        const std::uint32_t c = allocate(p.bytes.size(), !p.deleted);
        std::copy(p.bytes.begin(), p.bytes.end(), card.begin() + static_cast<std::ptrdiff_t>(at(c)));
        append(canon, exfatEntrySet(p.name, false, c, p.bytes.size(), p.deleted));
    }
    return writeFileBytes(img, card) ? "" : "cannot write " + img;
}

// --- NTFS by mkntfs and ntfscp, which writes into an image without mounting it but makes no
// folders: the photos lie in the root. A deleted one has its MFT record marked not in use (the
// record's flags at 0x16), its name left in the index.
std::string makeNtfsCard(const std::string& img, const std::vector<CardPhoto>& photos) {
    if (findTool("mkntfs").empty() || findTool("ntfscp").empty()) return "mkntfs or ntfscp is missing";
    std::string why = run("truncate -s 48M " + quoted(img) + " && " + quoted(findTool("mkntfs")) +
                          " -q -F -f -c 4096 " + quoted(img));
    for (const CardPhoto& p : photos) {
        if (!why.empty()) return why;
        const std::string src = img + ".src";
        if (!writeFileBytes(src, p.bytes)) return "cannot write " + src;
        why = run(quoted(findTool("ntfscp")) + " " + quoted(img) + " " + quoted(src) + " " + p.name);
        ::unlink(src.c_str());
    }
    if (!why.empty()) return why;
    std::vector<std::uint8_t> card = readFileBytes(img);
    for (const CardPhoto& p : photos) {
        if (!p.deleted) continue;
        std::vector<std::uint8_t> wide;
        for (char c : p.name) wide.insert(wide.end(), {static_cast<std::uint8_t>(c), 0});
        bool marked = false;
        for (auto it = std::search(card.begin(), card.end(), wide.begin(), wide.end()); it != card.end();
             it = std::search(it + 1, card.end(), wide.begin(), wide.end())) {
            const std::size_t record = static_cast<std::size_t>(it - card.begin()) / 1024 * 1024;
            if (std::equal(card.begin() + static_cast<std::ptrdiff_t>(record),
                           card.begin() + static_cast<std::ptrdiff_t>(record) + 4, "FILE")) {
                card[record + 0x16] &= 0xFE;
                marked = true;
            }
        }
        if (!marked) return "no MFT record names " + p.name;
    }
    return writeFileBytes(img, card) ? "" : "cannot write " + img;
}

struct CardKind {
    const char* name;
    bool fat;            // deleted names lose their first character
    const char* folder;  // where the photos lie on the card
};

// The value of "key" in a JSON line ("" when absent): strings without escapes, numbers, booleans.
std::string jsonValue(const std::string& line, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const std::size_t at = line.find(k);
    if (at == std::string::npos) return "";
    std::size_t from = at + k.size();
    if (line[from] == '"') {
        const std::size_t end = line.find('"', from + 1);
        return line.substr(from + 1, end - from - 1);
    }
    const std::size_t end = line.find_first_of(",}", from);
    return line.substr(from, end - from);
}

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

class OriginalNamesCard : public ::testing::TestWithParam<CardKind> {
protected:
    void SetUp() override {
        if (cli().empty() || ::access(cli().c_str(), X_OK) != 0)
            GTEST_SKIP() << "no quarrix-cli: set QUARRIX_CLI";
        std::string why;
        const RealPhotos* set = realPhotos(&why);
        if (!set) GTEST_SKIP() << why;
        const std::vector<std::vector<std::uint8_t>> bytes = cardPhotos(*set, 4);
        if (bytes.size() < 4) GTEST_SKIP() << "fewer than 4 usable photos";
        // The second and the fourth deleted: a deleted one between live ones, and one at the end.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            photos_.push_back({"IMG_000" + std::to_string(i + 1) + ".JPG", i % 2 == 1, bytes[i]});
        // The cards' own times are read as the host's local time; the exFAT stamps are checked as UTC.
        ::setenv("TZ", "UTC", 1);
    }
    std::vector<CardPhoto> photos_;
    TempDir dir_;
};

std::string makeCard(const CardKind& kind, const std::string& img, const std::vector<CardPhoto>& photos) {
    const std::string k = kind.name;
    if (k == "fat16") return makeFatCard(img, 16, photos);
    if (k == "fat32") return makeFatCard(img, 32, photos);
    if (k == "exfat") return makeExfatCard(img, photos);
    return makeNtfsCard(img, photos);
}

TEST_P(OriginalNamesCard, EveryPhotoComesBackWithItsNameAndIsSavedUnderIt) {
    const CardKind& kind = GetParam();
    const std::string img = dir_.file(std::string(kind.name) + ".img");
    if (std::string why = makeCard(kind, img, photos_); !why.empty()) GTEST_SKIP() << why;

    // The names as the volume layer reads them.
    std::string error;
    disk::DriveHandle drive;
    drive.attach(platform::openSource(img, 0, error));
    ASSERT_TRUE(drive.valid()) << error;
    const platform::OriginalNames names = platform::readOriginalNames(drive);
    EXPECT_EQ(names.reason, "");
    std::set<std::string> read;
    for (const auto& [offset, e] : names.entries) read.insert(e.path);
    for (const CardPhoto& p : photos_)
        EXPECT_TRUE(read.count(kind.folder + expectedName(p, kind.fat)))
            << kind.folder + expectedName(p, kind.fat);

    // The sector-named scan, its JSON lines and its report.
    const std::string bySector = dir_.file("by-sector"), json = dir_.file("scan.json");
    const CliRun scan = runCli("scan " + q(img) + " --output " + q(bySector) + " --json", json);
    ASSERT_EQ(scan.code, 0) << scan.out;
    std::map<std::string, std::string> savedAs;  // original path -> the sector-named file
    for (const std::string& line : lines(json)) {
        const std::string path = jsonValue(line, "original_path");
        ASSERT_NE(path, "") << "a photo without its original name: " << line;
        const auto photo = std::find_if(photos_.begin(), photos_.end(), [&](const CardPhoto& p) {
            return kind.folder + expectedName(p, kind.fat) == path;
        });
        ASSERT_NE(photo, photos_.end()) << "a name that is none of the card's: " << line;
        EXPECT_EQ(jsonValue(line, "original_deleted"), photo->deleted ? "true" : "false") << line;
        EXPECT_NE(jsonValue(line, "original_mtime"), "") << line;
        if (std::string(kind.name) == "exfat")
            EXPECT_EQ(jsonValue(line, "original_mtime"), kExfatTime) << line;
        savedAs[path] = jsonValue(line, "path");
    }
    ASSERT_EQ(savedAs.size(), photos_.size()) << scan.out;
    const std::string report = [&] {
        std::ifstream in(bySector + "/report.xml");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }();
    for (const CardPhoto& p : photos_) {
        const std::string path = kind.folder + expectedName(p, kind.fat);
        ASSERT_TRUE(savedAs.count(path)) << path << " did not come back under its name";
        // The name belongs to the photo that lay there, pixel for pixel.
        EXPECT_TRUE(samePixels(savedAs[path], p.bytes)) << path;
        EXPECT_NE(report.find(">" + path + "</q:original_filename>"), std::string::npos) << path;
    }
    EXPECT_NE(report.find("<mtime>"), std::string::npos);

    // Saved under the card's own paths: the same bytes as the sector-named files, nothing by sector.
    const std::string byName = dir_.file("by-name");
    const CliRun named = runCli("scan " + q(img) + " --output " + q(byName) + " --original-names");
    ASSERT_EQ(named.code, 0) << named.out;
    for (const auto& [path, sectorFile] : savedAs) {
        const std::vector<std::uint8_t> a = readFileBytes(byName + "/" + path);
        ASSERT_FALSE(a.empty()) << byName + "/" + path << " missing\n" << named.out;
        EXPECT_EQ(a, readFileBytes(sectorFile)) << path;
    }
    for (const auto& entry : fs::directory_iterator(byName))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".JPG") &&
                     entry.path().filename().string()[0] == ' ')
            << entry.path() << ": saved under its sector though the card names it";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OriginalNamesCard,
                         ::testing::Values(CardKind{"fat16", true, "DCIM/100CANON/"},
                                           CardKind{"fat32", true, "DCIM/100CANON/"},
                                           CardKind{"exfat", false, "DCIM/100CANON/"},
                                           CardKind{"ntfs", false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a card test needs and this machine lacks ("" when nothing): the built command line, when
// asked, and `count` real photos, handed back in bytes.
std::string whatIsMissing(bool needsCli, std::size_t count, std::vector<std::vector<std::uint8_t>>& bytes) {
    if (needsCli && (cli().empty() || ::access(cli().c_str(), X_OK) != 0))
        return "no quarrix-cli: set QUARRIX_CLI";
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) return why;
    bytes = cardPhotos(*set, count);
    if (bytes.size() < count) return "fewer than " + std::to_string(count) + " usable photos";
    return {};
}

// A deleted entry whose first cluster a live file has taken since names that live file's data: the
// live entry wins, whichever the walk meets first.
TEST(OriginalNames, ALiveEntryWinsOverTheDeletedOneWhoseClusterItTook) {
    std::vector<std::vector<std::uint8_t>> bytes;
    if (const std::string missing = whatIsMissing(false, 2, bytes); !missing.empty()) GTEST_SKIP() << missing;
    for (const char* tool : {"mkfs.vfat", "mcopy", "mmd", "mdel"})
        if (findTool(tool).empty()) GTEST_SKIP() << tool << " is missing";
    TempDir dir;
    const std::string img = dir.file("card.img"), a = dir.file("a"), b = dir.file("b");
    ASSERT_TRUE(writeFileBytes(a, bytes[0]) && writeFileBytes(b, bytes[1]));
    const std::string mt = "MTOOLS_SKIP_CHECK=1 ";
    // AAA is walked before BBB: the deleted entry is met first.
    ASSERT_EQ(run("truncate -s 32M " + q(img) + " && " + q(findTool("mkfs.vfat")) + " -F 16 " + q(img) +
                  " && " + mt + q(findTool("mmd")) + " -i " + q(img) + " ::AAA ::BBB && " + mt +
                  q(findTool("mcopy")) + " -i " + q(img) + " " + q(a) + " ::AAA/IMG_0001.JPG && " + mt +
                  q(findTool("mdel")) + " -i " + q(img) + " ::AAA/IMG_0001.JPG && " + mt +
                  q(findTool("mcopy")) + " -i " + q(img) + " " + q(b) + " ::BBB/IMG_0009.JPG"),
              "");
    std::string error;
    disk::DriveHandle drive;
    drive.attach(platform::openSource(img, 0, error));
    ASSERT_TRUE(drive.valid()) << error;
    const platform::OriginalNames names = platform::readOriginalNames(drive, "FAT16");
    ASSERT_EQ(names.entries.size(), 1u) << "the deleted entry and the live one share their first cluster";
    EXPECT_EQ(names.entries.begin()->second.path, "BBB/IMG_0009.JPG");
    EXPECT_FALSE(names.entries.begin()->second.deleted);
    EXPECT_EQ(names.entries.begin()->second.size, bytes[1].size());

    // The walk's bounds: a cap on entries ends it and says so; names deeper than the cap are left out.
    platform::OriginalNameLimits few;
    few.maxEntries = 2;
    const platform::OriginalNames capped = platform::readOriginalNames(drive, "FAT16", few);
    EXPECT_TRUE(capped.entries.empty());
    EXPECT_NE(capped.reason.find("more than 2 entries"), std::string::npos) << capped.reason;
    platform::OriginalNameLimits shallow;
    shallow.maxDepth = 0;
    EXPECT_TRUE(platform::readOriginalNames(drive, "FAT16", shallow).entries.empty());
}

// A report names the original entry in DFXML's own time elements and in ours, and reads it back when
// a later run adds to it.
TEST(OriginalNames, TheReportCarriesTheEntryAndReadsItBack) {
    const std::vector<std::uint8_t> bytes(1000, 0xAB);
    FileRecord file;
    file.sector = 4096;
    file.bytes = &bytes;
    OriginalEntry original;
    original.path = "DCIM/100CANON/_MG_0002.JPG";
    original.size = 998;
    original.mtime = 1714558830;  // 2024-05-01T10:20:30Z
    original.crtime = 1714558800;
    original.deleted = true;
    file.original = original;
    report::Source source;
    source.imagePath = "/cards/card.img";
    report::Report first(report::Creator{"quarrix-cli", "", {}}, source);
    first.add(report::entryFor(file, "DCIM/100CANON/_MG_0002.JPG"));
    const std::string xml = first.xml();
    for (const char* part :
         {"<mtime>2024-05-01T10:20:30Z</mtime>", "<crtime>2024-05-01T10:20:00Z</crtime>",
          "<q:original_filename deleted=\"1\" size=\"998\">DCIM/100CANON/_MG_0002.JPG</q:original_filename>",
          "<filename>DCIM/100CANON/_MG_0002.JPG</filename>"})
        EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
    EXPECT_EQ(xml.find("<atime>"), std::string::npos) << "a time the card keeps none of is left out";

    TempDir dir;
    std::string error;
    ASSERT_TRUE(first.write(dir.file("report.xml"), error)) << error;
    report::Report later(report::Creator{"quarrix-cli", "", {}}, source);
    ASSERT_TRUE(later.adopt(dir.file("report.xml"), error)) << error;
    ASSERT_EQ(later.entries().size(), 1u);
    const std::optional<OriginalEntry>& back = later.entries()[0].original;
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->path, original.path);
    EXPECT_EQ(back->size, original.size);
    EXPECT_EQ(back->mtime, original.mtime);
    EXPECT_EQ(back->crtime, original.crtime);
    EXPECT_EQ(back->atime, 0);
    EXPECT_TRUE(back->deleted);

    const std::string json = report::jsonLine(later.entries()[0], "", 0);
    for (const char* part : {"\"original_path\":\"DCIM/100CANON/_MG_0002.JPG\"", "\"original_deleted\":true",
                             "\"original_size\":998", "\"original_mtime\":\"2024-05-01T10:20:30Z\""})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
}

// Where a file the card names is saved: inside the destination under its safe path, but never under
// a name the program keeps for its own files there, and never where the host does not ask for it.
TEST(SaveLocation, TheCardsNameUnlessTheProgramNeedsItOrNoneIsAsked) {
    struct NamesHost : FakeHost {
        bool on = true;
        bool originalNames() const override { return on; }
    } host;
    TempDir dir;
    const std::string dest = dir.path() + "/";
    struct Row {
        std::string original, folder, base, ext;
    } rows[] = {
        {"DCIM/100CANON/IMG_0001.JPG", dest + "DCIM/100CANON/", "IMG_0001", ".JPG"},
        {"IMG_0002.JPG", dest, "IMG_0002", ".JPG"},
        {"README", dest, "README", ""},
        {".JPG", dest, "_JPG", ""},
        {"report.xml", dest, " 2051", ".JPG"},
        {"REPORT-12.XML", dest, " 2051", ".JPG"},
        {"quarrix.session", dest, " 2051", ".JPG"},
        {"DCIM/report.xml", dest + "DCIM/", "report", ".xml"},
        {"../../", dest, " 2051", ".JPG"},
    };
    for (const Row& r : rows) {
        OriginalEntry e;
        e.path = r.original;
        const SaveLocation at = saveLocation(host, dest, " 2051", ".JPG", &e);
        EXPECT_EQ(at.folder, r.folder) << r.original;
        EXPECT_EQ(at.base, r.base) << r.original;
        EXPECT_EQ(at.ext, r.ext) << r.original;
    }
    EXPECT_TRUE(fs::is_directory(dest + "DCIM/100CANON"));
    host.on = false;
    OriginalEntry e;
    e.path = "DCIM/IMG_0001.JPG";
    EXPECT_EQ(saveLocation(host, dest, " 2051", ".JPG", &e).folder, dest);
    host.on = true;
    EXPECT_EQ(saveLocation(host, dest, " 2051", ".JPG", nullptr).base, " 2051");
    // A link planted where a folder is to be made is not followed.
    fs::create_directory_symlink("/tmp", dest + "LINKED");
    e.path = "LINKED/IMG_0001.JPG";
    EXPECT_EQ(saveLocation(host, dest, " 2051", ".JPG", &e).folder, dest);
}

// A card's name that is a folder in the destination already costs the photo only its name.
TEST(OriginalNamesSaving, ANameTakenByAFolderFallsBackToTheSectorName) {
    std::vector<std::vector<std::uint8_t>> bytes;
    if (const std::string missing = whatIsMissing(true, 2, bytes); !missing.empty()) GTEST_SKIP() << missing;
    TempDir dir;
    const std::string img = dir.file("card.img");
    std::vector<CardPhoto> photos = {{"IMG_0001.JPG", false, bytes[0]}, {"IMG_0002.JPG", false, bytes[1]}};
    if (std::string made = makeFatCard(img, 16, photos); !made.empty()) GTEST_SKIP() << made;
    const std::string out = dir.file("out");
    fs::create_directories(out + "/DCIM/100CANON/IMG_0001.JPG");
    const std::string json = dir.file("scan.json");
    const CliRun r = runCli("scan " + q(img) + " --output " + q(out) + " --original-names --json", json);
    ASSERT_EQ(r.code, 0) << r.out;
    int bySector = 0, byName = 0;
    for (const std::string& line : lines(json)) {
        const std::string path = jsonValue(line, "path");
        if (jsonValue(line, "original_path") == "DCIM/100CANON/IMG_0001.JPG") {
            EXPECT_EQ(path, out + "/ " + jsonValue(line, "sector") + ".JPG") << line;
            bySector += fs::is_regular_file(path);
        } else {
            EXPECT_EQ(path, out + "/DCIM/100CANON/IMG_0002.JPG") << line;
            byName += fs::is_regular_file(path);
        }
    }
    EXPECT_EQ(bySector, 1) << r.out;
    EXPECT_EQ(byName, 1) << r.out;
}

// A camera's RAW file comes back under its own name too, whole, beside the photos.
TEST(OriginalNamesSaving, ARawFileIsSavedUnderItsOwnName) {
    if (cli().empty() || ::access(cli().c_str(), X_OK) != 0)
        GTEST_SKIP() << "no quarrix-cli: set QUARRIX_CLI";
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    if (set->cr2.empty()) GTEST_SKIP() << "no CR2 among the fetched files";
    const std::vector<std::vector<std::uint8_t>> bytes = cardPhotos(*set, 1);
    if (bytes.empty()) GTEST_SKIP() << "no usable photo";
    TempDir dir;
    const std::string img = dir.file("card.img");
    const std::vector<std::uint8_t> raw = readFileBytes(set->cr2);
    // A camera that shoots RAW and JPEG writes both under one number.
    std::vector<CardPhoto> files = {{"IMG_5952.JPG", false, bytes[0]}, {"IMG_5952.CR2", false, raw}};
    if (std::string made = makeFatCard(img, 32, files); !made.empty()) GTEST_SKIP() << made;
    const std::string out = dir.file("out"), json = dir.file("scan.json");
    const CliRun r = runCli("scan " + q(img) + " --output " + q(out) + " --original-names --json", json);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(readFileBytes(out + "/DCIM/100CANON/IMG_5952.CR2"), raw) << r.out;
    EXPECT_TRUE(samePixels(out + "/DCIM/100CANON/IMG_5952.JPG", bytes[0])) << r.out;
    bool told = false;
    for (const std::string& line : lines(json)) {
        told = told || (jsonValue(line, "original_path") == "DCIM/100CANON/IMG_5952.CR2" &&
                        jsonValue(line, "path") == out + "/DCIM/100CANON/IMG_5952.CR2");
        // The RAW's preview is found in the RAW's first block and named after it, but begins further
        // on: the RAW's name is not its name.
        if (jsonValue(line, "kind").empty() || jsonValue(line, "kind") == "jpeg")
            EXPECT_NE(jsonValue(line, "original_path"), "DCIM/100CANON/IMG_5952.CR2") << line;
    }
    EXPECT_TRUE(told) << r.out;
    EXPECT_FALSE(fs::exists(out + "/DCIM/100CANON/IMG_5952 (2).CR2"));
}

// What a card's directory may hold, and what it is saved as: always inside the destination.
TEST(SafeRelativePath, HostileNamesStayInsideTheDestination) {
    const std::string longName(300, 'a');
    struct Row {
        std::string original, saved;
    } rows[] = {
        {"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0001.JPG"},
        {"../x", "x"},
        {"../../../etc/passwd", "etc/passwd"},
        {"/abs/photo.jpg", "abs/photo.jpg"},
        {"a/./b//c.jpg", "a/b/c.jpg"},
        {std::string("a\x01"
                     "b.jpg"),
         "a_b.jpg"},
        {std::string("nul\0in.jpg", 10), "nul_in.jpg"},
        {"back\\slash\\..\\x.jpg", "back_slash_.._x.jpg"},
        {".hidden.jpg", "_hidden.jpg"},
        {"..", ""},
        {"/", ""},
        {"", ""},
        {"trailing /x.jpg", "trailing/x.jpg"},
        {longName + ".JPG", std::string(196, 'a') + ".JPG"},
    };
    for (const Row& r : rows) EXPECT_EQ(safeRelativePath(r.original), r.saved) << r.original;

    // Deep or long paths keep the folders nearest the file, within the overall cap.
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "d" + std::to_string(i) + "/";
    const std::string kept = safeRelativePath(deep + "f.jpg");
    EXPECT_TRUE(kept.ends_with("/d99/f.jpg")) << kept;
    EXPECT_LE(std::count(kept.begin(), kept.end(), '/') + 1, 32);
    std::string wide;
    for (int i = 0; i < 20; ++i) wide += std::string(150, 'b') + "/";
    const std::string capped = safeRelativePath(wide + "f.jpg");
    EXPECT_LE(capped.size(), 1024u);
    EXPECT_TRUE(capped.ends_with("/f.jpg"));
    // A multi-byte character is never cut in half.
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
    const std::string cut = safeRelativePath(accents);
    EXPECT_EQ(cut.size() % 2, 0u);
    EXPECT_LE(cut.size(), 200u);
}

// A hand-made long-name entry on a real FAT card, naming a path outside the destination with a
// control character in it: saved inside, under a clean name, and a second photo of the same name
// beside it rather than over it.
TEST(OriginalNamesSaving, AHostileEntryOnTheCardIsSavedInsideTheDestination) {
    std::vector<std::vector<std::uint8_t>> bytes;
    if (const std::string missing = whatIsMissing(true, 2, bytes); !missing.empty()) GTEST_SKIP() << missing;
    TempDir dir;
    const std::string img = dir.file("card.img");
    for (const char* tool : {"mkfs.vfat", "mcopy"})
        if (findTool(tool).empty()) GTEST_SKIP() << tool << " is missing";
    // Two long names of 18 characters each, rewritten in place below: the short names and their
    // checksums stay as mcopy made them.
    ASSERT_EQ(run("truncate -s 32M " + q(img) + " && " + q(findTool("mkfs.vfat")) + " -F 16 " + q(img)), "");
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string src = dir.file("p" + std::to_string(i));
        ASSERT_TRUE(writeFileBytes(src, bytes[i]));
        ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 " + q(findTool("mcopy")) + " -i " + q(img) + " " + q(src) +
                      " ::" + (i == 0 ? "aaaaaaaaaaaaaa.jpg" : "bbbbbbbbbbbbbb.jpg")),
                  "");
        ::unlink(src.c_str());
    }
    std::vector<std::uint8_t> card = readFileBytes(img);
    // Long-name entries hold 5 + 6 + 2 UTF-16 characters at 1, 14 and 28; the name runs over two.
    const std::string hostile = std::string("../../etc/a\x01") + "bc.jpg";  // 18 characters, as the originals
    for (const char* original : {"aaaaaaaaaaaaaa.jpg", "bbbbbbbbbbbbbb.jpg"}) {
        std::size_t replaced = 0;
        for (std::size_t e = 0; e + 32 <= card.size() && e < (4u << 20); e += 32) {
            // A long-name entry: attribute 0x0F, type 0, no cluster; this name takes sequence numbers 1
            // and 2.
            const int seq = card[e] & 0x1F;
            if (card[e + 11] != 0x0F || card[e + 12] != 0 || card[e + 26] != 0 || card[e + 27] != 0 ||
                seq < 1 || seq > 2)
                continue;
            static const int kSlots[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            bool mine = true;
            for (int k = 0; k < 13; ++k) {
                const std::size_t i = static_cast<std::size_t>((seq - 1) * 13 + k);
                if (i < 18 && card[e + kSlots[k]] != static_cast<std::uint8_t>(original[i])) mine = false;
            }
            if (!mine) continue;
            for (int k = 0; k < 13; ++k) {
                const std::size_t i = static_cast<std::size_t>((seq - 1) * 13 + k);
                if (i < 18) card[e + kSlots[k]] = static_cast<std::uint8_t>(hostile[i]);
            }
            ++replaced;
        }
        ASSERT_EQ(replaced, 2u) << original;
    }
    ASSERT_TRUE(writeFileBytes(img, card));

    const std::string out = dir.file("out");
    const CliRun r = runCli("scan " + q(img) + " --output " + q(out) + " --original-names");
    ASSERT_EQ(r.code, 0) << r.out;
    std::vector<std::string> saved;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        if (!e.is_regular_file()) continue;
        const std::string p = e.path().string();
        if (p == img) continue;
        EXPECT_EQ(p.rfind(out + "/", 0), 0u) << p << " lies outside the destination";
        for (char c : p) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << p;
        if (!p.ends_with("report.xml")) saved.push_back(p.substr(out.size() + 1));
    }
    ASSERT_EQ(saved.size(), 2u) << r.out;
    // The library shows a control character its own way; either way it is no control character here.
    for (const std::string& p : saved) EXPECT_EQ(p.rfind("etc/a", 0), 0u) << p;
    EXPECT_EQ(std::count_if(saved.begin(), saved.end(),
                            [](const std::string& p) { return p.ends_with(" (2).jpg"); }),
              1)
        << saved[0] << ", " << saved[1];
    std::set<std::vector<std::uint8_t>> got = {readFileBytes(out + "/" + saved[0]),
                                               readFileBytes(out + "/" + saved[1])};
    EXPECT_EQ(got.size(), 2u) << "the second photo of the same name went over the first";
}

// No file system, or one whose names are not read (ext2), gives no names and one line of reason.
TEST(OriginalNames, AVolumeWithoutAFileSystemGivesNoNamesAndSaysWhy) {
    TempDir dir;
    const std::string img = dir.file("blank.img");
    ASSERT_TRUE(writeFileBytes(img, std::vector<std::uint8_t>(4 << 20, 0)));
    std::string error;
    disk::DriveHandle drive;
    drive.attach(platform::openSource(img, 0, error));
    ASSERT_TRUE(drive.valid()) << error;
    for (const std::string hint : {"", "FAT32", "NTFS", "EXFAT"}) {
        const platform::OriginalNames names = platform::readOriginalNames(drive, hint);
        EXPECT_TRUE(names.entries.empty()) << hint;
        EXPECT_NE(names.reason, "") << hint;
        EXPECT_EQ(names.reason.find('\n'), std::string::npos) << hint;
    }
    if (findTool("mke2fs").empty()) return;
    const std::string ext = dir.file("ext2.img");
    ASSERT_EQ(run("truncate -s 8M " + q(ext) + " && " + q(findTool("mke2fs")) + " -q -t ext2 " + q(ext)), "");
    disk::DriveHandle other;
    other.attach(platform::openSource(ext, 0, error));
    ASSERT_TRUE(other.valid()) << error;
    const platform::OriginalNames names = platform::readOriginalNames(other);
    EXPECT_TRUE(names.entries.empty());
    EXPECT_NE(names.reason.find("FAT, exFAT and NTFS only"), std::string::npos) << names.reason;
}

}  // namespace

namespace {

std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// A FAT16 card of real photos in its root, and a folder DCIM whose cluster chain runs from its own
// cluster through every free cluster of the card and back to its start; the free clusters hold
// plausible entries, one in sixteen a folder that starts somewhere in that chain. Read as a
// directory, each of those is the rest of the card again, and holds such folders itself.
std::string makeLoopingCard(const std::string& img, const std::vector<std::vector<std::uint8_t>>& photos) {
    for (const char* tool : {"mkfs.vfat", "mcopy", "mmd"})
        if (findTool(tool).empty()) return std::string(tool) + " is missing";
    const std::string mt = "MTOOLS_SKIP_CHECK=1 ";
    std::string why =
        run("truncate -s 8M " + q(img) + " && " + q(findTool("mkfs.vfat")) + " -F 16 -s 2 " + q(img));
    for (std::size_t i = 0; i < photos.size() && why.empty(); ++i) {
        const std::string src = img + ".src";
        if (!writeFileBytes(src, photos[i])) return "cannot write " + src;
        why = run(mt + q(findTool("mcopy")) + " -i " + q(img) + " " + q(src) + " ::PHOTO" +
                  std::to_string(i) + ".JPG");
        ::unlink(src.c_str());
    }
    if (why.empty()) why = run(mt + q(findTool("mmd")) + " -i " + q(img) + " ::DCIM");
    if (!why.empty()) return why;
    std::vector<std::uint8_t> card = readFileBytes(img);
    const std::size_t rsvd = le16(card, 14), fats = card[16], rootEntries = le16(card, 17),
                      fatSectors = le16(card, 22);
    const std::size_t spc = card[13], total = le16(card, 19) ? le16(card, 19) : card.size() / 512;
    const std::size_t rootAt = (rsvd + fats * fatSectors) * 512, data = rootAt / 512 + rootEntries * 32 / 512;
    const std::size_t clusters = (total - data) / spc;
    std::size_t dcim = 0;
    for (std::size_t e = 0; e < rootEntries; ++e)
        if (std::memcmp(&card[rootAt + e * 32], "DCIM       ", 11) == 0)
            dcim = le16(card, rootAt + e * 32 + 26);
    if (dcim == 0) return "no DCIM entry";
    const std::size_t fat = rsvd * 512;
    std::size_t last = 2;
    for (std::size_t c = 2; c < clusters + 2; ++c)
        if (le16(card, fat + c * 2) != 0) last = c;
    std::vector<std::size_t> chain{dcim};
    for (std::size_t c = last + 1; c < clusters + 2; ++c) chain.push_back(c);
    std::uint32_t x = 7;
    auto next = [&] { return x = x * 1664525u + 1013904223u; };
    for (std::size_t k = 0; k < fats; ++k)
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const std::size_t to = i + 1 < chain.size() ? chain[i + 1] : dcim;
            card[fat + k * fatSectors * 512 + chain[i] * 2] = static_cast<std::uint8_t>(to);
            card[fat + k * fatSectors * 512 + chain[i] * 2 + 1] = static_cast<std::uint8_t>(to >> 8);
        }
    for (std::size_t at = (data + (last + 1 - 2) * spc) * 512; at + 32 <= card.size(); at += 32) {
        std::uint8_t* e = &card[at];
        for (int i = 0; i < 11; ++i) e[i] = static_cast<std::uint8_t>('A' + next() % 26);
        e[11] = next() % 16 == 0 ? 0x10 : 0x20;
        const std::size_t start = chain[next() % chain.size()];
        e[26] = static_cast<std::uint8_t>(start), e[27] = static_cast<std::uint8_t>(start >> 8);
        const std::uint32_t size = e[11] == 0x20 ? next() % (1u << 16) : 0;
        for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    return writeFileBytes(img, card) ? "" : "cannot write " + img;
}

// A looping folder costs the walk one pass and the scan nothing: the scan does not wait for the
// walk when only the report needs the names.
TEST(OriginalNames, ALoopingDirectoryEndsTheWalkNotTheScan) {
    std::vector<std::vector<std::uint8_t>> photos;
    if (std::string why = whatIsMissing(true, 3, photos); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const std::string img = dir.file("looping.img");
    if (std::string why = makeLoopingCard(img, photos); !why.empty()) GTEST_SKIP() << why;

    std::string error;
    disk::DriveHandle drive;
    drive.attach(platform::openSource(img, 0, error));
    ASSERT_TRUE(drive.valid()) << error;
    // The looping folder is walked once, and the walk ends by itself; a work budget spent in it, or
    // a stop of the reads, ends it early, with the names read before kept.
    struct Case {
        const char* what;
        std::uint64_t maxBytes;  // 0: the default
        bool stop;
        const char* reason;  // "" when the walk goes through
        bool names;
    };
    for (const Case& c : {Case{"the default budget", 0, false, "", true},
                          Case{"a budget of 1 MiB", 1 << 20, false, "(a damaged or looping directory)", true},
                          Case{"the reads are stopped", 0, true, "was stopped", false}}) {
        SCOPED_TRACE(c.what);
        drive.stopFlag() = c.stop;
        platform::OriginalNameLimits limits;
        limits.maxBytesRead = c.maxBytes;
        const platform::OriginalNames names = platform::readOriginalNames(drive, "FAT16", limits);
        drive.resumeReads();
        EXPECT_EQ(names.cut, *c.reason != 0) << names.reason;
        if (*c.reason) EXPECT_NE(names.reason.find(c.reason), std::string::npos) << names.reason;
        std::set<std::string> read;
        for (const auto& [offset, e] : names.entries) read.insert(e.path);
        if (c.names)
            for (std::size_t i = 0; i < photos.size(); ++i)
                EXPECT_TRUE(read.count("PHOTO" + std::to_string(i) + ".JPG")) << i;
    }

    // The scan finds every photo, and the report, written once the walk is done (after the scan),
    // carries the names it read.
    const std::string out = dir.file("out");
    const CliRun scan = runCli("scan " + q(img) + " --output " + q(out));
    ASSERT_EQ(scan.code, 0) << scan.out;
    EXPECT_NE(scan.out.find(std::to_string(photos.size()) + " files found"), std::string::npos) << scan.out;
    std::ifstream in(out + "/report.xml");
    std::stringstream report;
    report << in.rdbuf();
    for (std::size_t i = 0; i < photos.size(); ++i)
        EXPECT_NE(report.str().find(">PHOTO" + std::to_string(i) + ".JPG</q:original_filename>"),
                  std::string::npos)
            << i << "\n"
            << scan.out;
}

}  // namespace

namespace {

// A long name is read whole up to FAT's limit of 255 characters (20 long-name entries), not cut
// after the 15th entry (195 characters).
TEST(OriginalNames, LongFatNamesAreReadWhole) {
    for (const char* tool : {"mkfs.vfat", "mcopy"})
        if (findTool(tool).empty()) GTEST_SKIP() << tool << " is missing";
    TempDir dir;
    const std::string img = dir.file("long.img"), src = dir.file("photo.src");
    ASSERT_EQ(run("truncate -s 32M " + q(img) + " && " + q(findTool("mkfs.vfat")) + " -F 16 " + q(img)), "");
    ASSERT_TRUE(writeFileBytes(src, std::vector<std::uint8_t>(3000, 0x5A)));
    std::vector<std::string> wanted;
    for (const std::size_t length :
         {std::size_t{195}, std::size_t{196}, std::size_t{240}, std::size_t{255}}) {
        std::string name(length - 4, static_cast<char>('a' + wanted.size()));
        name += ".jpg";
        ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 " + q(findTool("mcopy")) + " -i " + q(img) + " " + q(src) +
                      " ::" + q(name)),
                  "");
        wanted.push_back(name);
    }
    std::string error;
    disk::DriveHandle drive;
    drive.attach(platform::openSource(img, 0, error));
    ASSERT_TRUE(drive.valid()) << error;
    const platform::OriginalNames names = platform::readOriginalNames(drive, "FAT16");
    std::set<std::string> read;
    for (const auto& [offset, e] : names.entries) read.insert(e.path);
    for (const std::string& name : wanted) EXPECT_TRUE(read.count(name)) << name.size() << " characters";
}

}  // namespace
