// A scan with render checks on every core finds exactly what a scan on one thread finds: the same
// list, the same files byte for byte, the same messages in the same order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "engine/context.h"
#include "engine/scan/scan_driver.h"
#include "platform/jpeg_decoder.h"
#include "report/digests.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/fragmented_card.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/real_photos.h"
#include "tests/fixtures/test_volumes.h"

using namespace quarrix;
using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int code = -1;
    std::string text;                                        // output and messages, in order
    std::map<std::string, std::vector<std::uint8_t>> files;  // what the output folder holds
};

// Runs a scan and gathers what it told and wrote. The closing figures (time, throughput) differ from
// run to run and are left out; the output folder's own path is written as OUT.
Outcome scan(const std::string& args, const std::string& out) {
    Outcome o;
    std::string raw;
    o.code = runCommand(q(cli()) + " scan " + args + (out.empty() ? " --list" : " --output " + q(out)), &raw);
    std::istringstream in(raw);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" MB/s") != std::string::npos && line.find(" candidates, ") != std::string::npos)
            continue;
        if (!out.empty())
            for (std::size_t at; (at = line.find(out)) != std::string::npos;)
                line.replace(at, out.size(), "OUT");
        o.text += line + "\n";
    }
    if (!out.empty() && fs::is_directory(out))
        for (const auto& e : fs::directory_iterator(out)) {
            std::vector<std::uint8_t> bytes = readFileBytes(e.path());
            // The report's creator holds the times and the command line; what it says of the source
            // and the files must agree.
            if (e.path().filename() == "report.xml") {
                const std::string text(bytes.begin(), bytes.end());
                const std::size_t from = text.find("<source>");
                bytes.assign(text.begin() + static_cast<std::ptrdiff_t>(from == std::string::npos ? 0 : from),
                             text.end());
            }
            o.files[e.path().filename()] = std::move(bytes);
        }
    return o;
}

class ThreadsAgree : public ::testing::Test {
protected:
    void SetUp() override {
        if (cli().empty() || ::access(cli().c_str(), X_OK) != 0) GTEST_SKIP() << "QUARRIX_CLI is not set";
        std::string why;
        photos_ = realPhotos(&why);
        if (!photos_) GTEST_SKIP() << why;
        picked_ = pickPhotos(*photos_, 9u << 20, 10, 150u << 10, 3u << 20);
        if (picked_.size() < 6) GTEST_SKIP() << "too few real photographs";
    }

    // Each option set, listed and saved, once with --threads 1 and once with every core.
    void expectSameResults(const std::string& image, const std::vector<std::string>& optionSets,
                           std::size_t atLeast) {
        for (const std::string& options : optionSets) {
            for (bool save : {false, true}) {
                SCOPED_TRACE(options + (save ? " (saved)" : " (listed)"));
                const std::string tag = std::to_string(runs_++);
                const Outcome one =
                    scan(q(image) + options + " --threads 1", save ? dir.file("one" + tag) : "");
                const Outcome all = scan(q(image) + options, save ? dir.file("all" + tag) : "");
                EXPECT_EQ(one.code, 0) << one.text;
                EXPECT_EQ(all.code, one.code);
                EXPECT_EQ(all.text, one.text);
                EXPECT_EQ(all.files.size(), one.files.size());
                EXPECT_TRUE(all.files == one.files) << "the saved files differ";
                if (save) {
                    EXPECT_GE(one.files.size(), atLeast) << one.text;
                }
            }
        }
    }

    std::vector<std::uint8_t> photo(std::size_t i) const {
        return readFileBytes(picked_[i % picked_.size()].path);
    }

    TempDir dir;
    const RealPhotos* photos_ = nullptr;
    std::vector<RealPhoto> picked_;
    int runs_ = 0;
};

// Real photographs laid out as a camera leaves them, a split one with a foreign photo in its gap, and
// one that starts inside a cluster (only a deep scan finds it).
TEST_F(ThreadsAgree, RawCardContiguousFragmentedAndDeep) {
    CardBuilder card(48u << 20, 2048, 8);
    std::uint64_t cluster = 1;
    for (std::size_t i = 0; i < picked_.size(); ++i) {
        const Placement at = card.place(cluster, photo(i));
        cluster = at.endCluster + 1 + i % 3;
    }
    const Placement split = card.placeSplit(cluster, photo(0), 16, GapKind::ForeignJpeg, photo(1));
    ASSERT_GT(split.size, 0u);
    cluster = split.endCluster + 2;
    card.write(card.clusterOffset(cluster) + 1536, photo(2));
    const std::string image = dir.file("raw.img");
    ASSERT_TRUE(card.writeFile(image));
    // Real photo data runs close to 8 bits a byte, and has runs of equal bytes a strict walk calls corrupt.
    const std::string geometry = " --start-sector 2048 --block-size 8 --entropy 1.0:8.0 --no-skip-corrupt";
    expectSameResults(
        image,
        {geometry, geometry + " --gap-carving", geometry + " --deep --repair", geometry + " --no-reassemble"},
        picked_.size());
}

// The walks read a candidate's chunk where the spans read ahead hold it, also one that runs across
// the end of a span (16 MiB), whose next bytes are then copied after it once. Real photographs packed
// over three spans, saved as found: every one comes back byte for byte (to its end marker), on one
// thread and on many, and the chunks copied come to less than half the card.
TEST_F(ThreadsAgree, ChunksWalkedInPlaceOrCopiedGiveThePhotosByteForByte) {
    CardBuilder card(48u << 20, 2048, 8);
    std::map<std::int64_t, std::size_t> photoAt;  // start sector -> photo
    std::uint64_t photoBytes = 0;
    std::uint64_t cluster = 1;
    for (std::size_t i = 0;; ++i) {
        const std::vector<std::uint8_t> bytes = photo(i);
        if (card.clusterOffset(cluster) + bytes.size() + (1u << 20) > card.size()) break;
        const Placement at = card.place(cluster, bytes);
        photoAt[at.startSector] = i % picked_.size();
        photoBytes += bytes.size();
        cluster = at.endCluster + 1 + i % 2;
    }
    ASSERT_GT(photoAt.size(), 12u);
    const std::string image = dir.file("packed.img");
    ASSERT_TRUE(card.writeFile(image));
    for (const char* threads : {" --threads 1", ""}) {
        SCOPED_TRACE(threads);
        const std::string out = dir.file(std::string("packed") + threads);
        std::string text;
        const int code =
            runCommand(q(cli()) + " scan " + q(image) + " --output " + q(out) +
                           " --start-sector 2048 --block-size 8 --entropy 1.0:8.0 --no-skip-corrupt" +
                           " --as-found --no-report --profile" + threads,
                       &text);
        ASSERT_EQ(code, 0) << text;
        std::string differ;
        for (const auto& [sector, i] : photoAt) {
            const std::vector<std::uint8_t> saved =
                readFileBytes(out + "/ " + std::to_string(sector) + ".JPG");
            std::vector<std::uint8_t> original = readFileBytes(picked_[i].path);
            // A photo saved as found ends at its end marker; some files carry a byte or two after it.
            while (original.size() > 2 && !(original[original.size() - 2] == 0xFF && original.back() == 0xD9))
                original.pop_back();
            if (saved != original)
                differ += " " + std::to_string(sector) + " (" + std::to_string(saved.size()) + " of " +
                          std::to_string(original.size()) + " bytes)";
        }
        EXPECT_EQ(differ, "") << "sectors whose file is not the photo";
        const std::size_t at = text.find("bytes copied: ");
        ASSERT_NE(at, std::string::npos) << text;
        // The files handed to the workers are copied, and a span's first bytes after the one before.
        EXPECT_LT(std::stoull(text.substr(at + 14)), photoBytes + card.size() / 2)
            << "chunks walked where they were read";
    }
}

// Photos in pieces, interleaved and reversed, with reassembly on as it is by default: the walks that
// fail reach it in the order found on any number of threads, so the photos it holds and the blocks
// it gives them are the same.
TEST_F(ThreadsAgree, FragmentedCardWithReassembly) {
    std::vector<MadeCard> cards;
    std::string why;
    ASSERT_TRUE(makeFragmentedCards(*photos_, CardSet::Quick, dir.path(), cards, &why)) << why;
    const CardTruth& truth = cards[0].truth;
    const std::string geometry = " --start-sector " + std::to_string(truth.startSector) + " --block-size " +
                                 std::to_string(truth.sectorsPerBlock);
    expectSameResults(dir.path() + "/" + truth.image, {geometry}, truth.photos.size() * 3 / 4);
}

// A FAT32 card with some photos deleted: the whole card, and only its free space.
TEST_F(ThreadsAgree, Fat32CardWholeAndFreeSpace) {
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.vfat/mcopy not installed";
    std::vector<CardFile> files;
    for (std::size_t i = 0; i < picked_.size(); ++i)
        files.push_back({"IMG_" + std::to_string(1000 + i) + ".JPG", photo(i), i % 3 == 1});
    Fat32Options fo;
    fo.sizeMB = 300;  // enough clusters for FAT32 at 4 KiB a cluster
    fo.sectorsPerCluster = 8;
    const std::string image = dir.file("fat.img");
    const FatCard card = makeFat32Card(image, fo, files);
    ASSERT_TRUE(card.made) << card.error;
    const std::string options = " --entropy 1.0:8.0 --no-skip-corrupt";
    expectSameResults(image, {options, options + " --free-space"}, picked_.size() / 3);
}

// The workers hash and write each file ahead under a temporary name, and the scan thread renames it
// into place when it publishes the file. A Cancel at any point leaves no temporary file, and no file
// under a final name that was not published; what was published is on the disk with the digests
// the report was given.
TEST_F(ThreadsAgree, ACancelLeavesOnlyPublishedFilesAndNoTemporaryOnes) {
    CardBuilder card(64u << 20, 2048, 8);
    std::uint64_t cluster = 1;
    for (std::size_t i = 0; i < 3 * picked_.size(); ++i)
        cluster = card.place(cluster, photo(i)).endCluster + 2;
    ASSERT_LT(card.clusterOffset(cluster), card.size());

    class SavingHost : public FakeHost {
    public:
        std::vector<std::string> saved;
        std::map<std::string, FileDigests> digests;
        FileDigester fileDigester() const override { return &report::digestsOf; }
        // As the command line and the window hash: in batches, so a Cancel also finds files
        // waiting for their digests.
        DigestBatchMaker digestBatcher() const override { return &report::digestBatch; }
        void fileSaved(const FileRecord& file, const std::string& path) override {
            saved.push_back(path);
            digests[path] = file.digests;
        }
    };
    struct Case {
        unsigned threads;
        std::size_t cancelAfter;  // files saved before Cancel; 0: the scan runs to its end
    };
    for (const Case c : {Case{6, 1}, Case{6, 4}, Case{6, 9}, Case{6, 0}, Case{1, 3}}) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + ", cancel after " +
                     std::to_string(c.cancelAfter));
        const std::string out = dir.file("cancel" + std::to_string(runs_++));
        fs::create_directories(out);
        ScanState s;
        SavingHost host;
        host.threads = c.threads;
        host.autoSaveOn = true;
        host.entropyLo = "1";
        host.entropyHi = "8";
        host.skipCorruptOn = false;
        host.reassembleOn = true;  // as a scan runs by default
        platform::JpegDecoder decoder;
        Engine e{s, host, decoder};
        host.onProcessEvents = [&] {
            if (c.cancelAfter > 0 && host.saved.size() == c.cancelAfter && s.busy) cancelAction(e);
        };
        s.driveHandle.attach(std::make_unique<MemoryVolume>(card.bytes()));
        s.destinationFolder = out;
        s.startSector = card.startSector();
        s.sectorsPerBlock = card.sectorsPerCluster();
        s.scanArea = static_cast<std::int64_t>(card.size() / 512);
        s.blockCount = fixedFromWhole(static_cast<std::int64_t>(card.clusterCount()));
        scanDrive(e);

        std::set<std::string> onDisk;
        for (const auto& entry : fs::directory_iterator(out)) onDisk.insert(entry.path().string());
        const std::set<std::string> published(host.saved.begin(), host.saved.end());
        EXPECT_EQ(onDisk, published) << "a temporary file left, or a file under a final name not published";
        if (c.cancelAfter > 0)
            EXPECT_EQ(host.saved.size(), c.cancelAfter);
        else
            EXPECT_EQ(host.saved.size(), 3 * picked_.size());
        for (const std::string& path : host.saved) {
            const std::vector<std::uint8_t> bytes = readFileBytes(path);
            const FileDigests want = report::digestsOf(bytes.data(), bytes.size());
            // On one thread the report's own queue hashes the file; the workers hand theirs over.
            if (c.threads > 1) {
                EXPECT_EQ(host.digests[path].sha256, want.sha256) << path;
                EXPECT_EQ(host.digests[path].md5, want.md5) << path;
            }
        }
    }
}

// Read errors between the photos: each message comes after the files found before it and before
// those found after it, whatever the number of workers.
TEST(ThreadsAgreeEngine, ReadErrorsKeepTheirPlaceAmongTheFiles) {
    class LoggingHost : public FakeHost {
    public:
        std::vector<std::string> log;
        void addFileEntry(const std::string& t) override {
            log.push_back("entry " + t);
            FakeHost::addFileEntry(t);
        }
        void message(const std::string& text, Icon icon) override {
            log.push_back("message " + text);
            FakeHost::message(text, icon);
        }
    };
    struct Layout {
        const char* name;
        std::uint64_t cardBytes;
        std::uint64_t firstCluster, spacing;  // photo i starts at firstCluster + i * spacing
        std::uint64_t badAfter;               // clusters after every third photo's end to its bad sector
    };
    // Reading ahead meets a bad sector before the block loop does; a chunk read that reaches past the
    // span under test meets it first when each chunk is read from the drive. Both must tell it where
    // a scan on one thread tells it.
    const std::vector<Layout> layouts = {
        {"bad sectors right after photos", 8u << 20, 1, 40, 1},
        {"bad sectors in the next span, inside the chunks", 40u << 20, 4060, 40, 90},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        CardBuilder card(l.cardBytes, 0, 8);
        std::vector<std::int64_t> bad;
        for (unsigned i = 0; i < 12; ++i) {
            JpegOptions o;
            o.seed = 900 + i;
            o.width = 648 + 64 * static_cast<int>(i % 4);  // every one above the minimum resolution
            o.height = 480;
            const Placement at = card.place(l.firstCluster + i * l.spacing, makeJpeg(o));
            if (i % 3 == 0)
                bad.push_back(
                    static_cast<std::int64_t>(card.clusterOffset(at.endCluster + l.badAfter) / 512));
        }
        std::vector<std::vector<std::string>> logs;
        for (unsigned threads : {1u, 6u}) {
            ScanState s;
            LoggingHost host;
            host.threads = threads;
            host.entropyHi = "8";
            host.maxFileSize = "2 MB";
            platform::JpegDecoder decoder;
            Engine e{s, host, decoder};
            s.driveHandle.attach(
                std::make_unique<FaultyVolume>(std::make_unique<MemoryVolume>(card.bytes()),
                                               std::set<std::int64_t>(bad.begin(), bad.end())));
            s.startSector = 0;
            s.sectorsPerBlock = 8;
            s.scanArea = static_cast<std::int64_t>(card.size() / 512);
            s.blockCount = fixedFromWhole(s.scanArea / 8);
            scanDrive(e);
            logs.push_back(host.log);
        }
        const auto count = [&](const std::string& prefix) {
            return std::count_if(logs[0].begin(), logs[0].end(),
                                 [&](const std::string& line) { return line.starts_with(prefix); });
        };
        EXPECT_EQ(count("entry "), 12);
        EXPECT_GE(count("message "), 3) << "the bad sectors, Scan complete!, their count";
        EXPECT_EQ(logs[1], logs[0]);
    }
}

}  // namespace

namespace {

struct EngineRun {
    ScanState s;
    FakeHost host;
    platform::JpegDecoder decoder;
    Engine e{s, host, decoder};
    FaultyVolume* volume = nullptr;

    EngineRun(const CardBuilder& card, unsigned threads) {
        host.threads = threads;
        host.entropyHi = "8";
        host.maxFileSize = "2 MB";
        auto v = std::make_unique<FaultyVolume>(std::make_unique<MemoryVolume>(card.bytes()),
                                                std::set<std::int64_t>{});
        volume = v.get();
        s.driveHandle.attach(std::move(v));
        s.startSector = card.startSector();
        s.sectorsPerBlock = card.sectorsPerCluster();
        s.scanArea = static_cast<std::int64_t>(card.size() / 512);
        s.blockCount = fixedFromWhole(static_cast<std::int64_t>(card.clusterCount()));
        scanDrive(e);
    }
    std::uint64_t bytesRead() const {
        std::uint64_t n = 0;
        for (const auto& [first, last] : volume->reads)
            n += static_cast<std::uint64_t>(last - first + 1) * 512;
        return n;
    }
};

}  // namespace

// The passes of a scan with workers reuse their buffers and clear only what the read and the walk do
// not overwrite; what they leave must be what freshly cleared buffers give. A long file, a short one,
// and last a walk that fails part way: nothing of the earlier files may show past its bytes.
TEST(ThreadsAgreeEngine, PassBuffersBehaveAsFreshlyCleared) {
    CardBuilder card(6u << 20, 64, 8);
    JpegOptions big;
    big.width = 1600;
    big.height = 1200;
    big.seed = 31;
    const Placement a = card.place(2, makeJpeg(big));
    JpegOptions small;
    small.seed = 32;
    const Placement b = card.place(a.endCluster + 3, makeJpeg(small));
    // The start of another photo, cut off by zeros: its walk fails on the run of zeros.
    std::vector<std::uint8_t> cut = makeJpeg(small);
    cut.resize(cut.size() / 3);
    card.place(b.endCluster + 3, cut);

    EngineRun one(card, 1), all(card, 6);
    // The cut photo is kept up to where its data breaks off, named partial.
    ASSERT_EQ(one.host.fileEntries.size(), 3u);
    EXPECT_EQ(all.host.fileEntries, one.host.fileEntries);
    EXPECT_EQ(all.s.rebuiltLength, one.s.rebuiltLength);
    EXPECT_GT(one.s.rebuiltLength, 0) << "the cut photo's walk got some way";
    EXPECT_TRUE(all.s.rebuilt == one.s.rebuilt) << "rebuilt differs from a freshly cleared one";
    EXPECT_TRUE(all.s.chunk == one.s.chunk) << "chunk differs from a freshly cleared one";
    EXPECT_EQ(all.s.imageWidth, one.s.imageWidth);
}

// On a card dense with photos each chunk comes from the spans read for the block loop: the scan reads
// the area once, where reading every chunk from the drive would read it many times over; on one
// thread as on many, the spans being read on the scan thread when first needed.
TEST(ThreadsAgreeEngine, ADenseCardIsReadOnce) {
    CardBuilder card(8u << 20, 64, 8);
    std::uint64_t cluster = 1;
    for (unsigned i = 0; i < 24; ++i) {
        JpegOptions o;
        o.seed = 700 + i;
        cluster = card.place(cluster, makeJpeg(o)).endCluster + 1;
    }
    ASSERT_LT(card.clusterOffset(cluster) + (2u << 20), card.size()) << "every chunk ends inside the card";
    EngineRun one(card, 1), all(card, 4);
    ASSERT_EQ(one.host.fileEntries.size(), 24u);
    EXPECT_EQ(all.host.fileEntries, one.host.fileEntries);
    const std::uint64_t area = (card.clusterCount() - 1) * card.clusterBytes();
    EXPECT_EQ(all.bytesRead(), area);
    EXPECT_EQ(one.bytesRead(), area);
}
