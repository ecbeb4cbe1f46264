// The fragmented fixture cards and the recall checker: the ground truth must say exactly where each
// photo's bytes lie (or every recall figure built on it is fiction), the checker must tell exact,
// partial, wrong and missed apart, and a scan of the quick card must never pass off a broken photo as
// whole nor lose a contiguous one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/fragmented_card.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/real_photos.h"
#include "tests/fixtures/recall_check.h"

using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

// The photo's bytes as its pieces hold them on the card, cut to its size.
std::vector<std::uint8_t> readPieces(const std::string& image, const TruthPhoto& p) {
    std::vector<std::uint8_t> out;
    for (const Extent& e : p.pieces) {
        const std::vector<std::uint8_t> b = readFileRange(image, static_cast<std::uint64_t>(e.sector) * 512,
                                                          static_cast<std::size_t>(e.sectors) * 512);
        out.insert(out.end(), b.begin(), b.end());
    }
    if (out.size() > p.size) out.resize(static_cast<std::size_t>(p.size));
    return out;
}

// Every photo reads back from its pieces to the pixels the manifest names; a photo with a piece missing
// does not; no sector holds two photos.
void expectTruthHolds(const std::string& dir, const MadeCard& made) {
    CardTruth back;
    std::string why;
    ASSERT_TRUE(readManifest(made.manifest, back, &why)) << why;
    ASSERT_EQ(back.photos.size(), made.truth.photos.size());
    EXPECT_EQ(back.layout, made.truth.layout);
    EXPECT_EQ(back.startSector, made.truth.startSector);
    EXPECT_EQ(back.sectorsPerBlock, made.truth.sectorsPerBlock);
    const std::string image = dir + "/" + back.image;
    std::set<std::int64_t> used;
    for (const TruthPhoto& p : back.photos) {
        SCOPED_TRACE(back.image + " " + p.name + " " + p.scenario);
        ASSERT_FALSE(p.pieces.empty());
        EXPECT_EQ(p.fragmented, p.pieces.size() > 1 || !p.complete);
        for (const Extent& e : p.pieces) {
            EXPECT_EQ((e.sector - back.startSector) % back.sectorsPerBlock, 0)
                << "a piece starts inside a block";
            for (std::int64_t s = e.sector; s < e.sector + e.sectors; ++s)
                EXPECT_TRUE(used.insert(s).second) << s;
        }
        const std::string digest = pixelDigest(readPieces(image, p));
        if (p.complete) {
            EXPECT_EQ(digest, p.pixelSha256);
        } else {
            EXPECT_NE(digest, p.pixelSha256);
        }
    }
}

class FragmentedCards : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        photos_ = realPhotos(&why);
        if (!photos_) GTEST_SKIP() << why;
    }
    const RealPhotos* photos_ = nullptr;
    TempDir dir;
};

}  // namespace

TEST(Sha256, KnownDigests) {
    const struct {
        std::string text, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first padded block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sha256Hex(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()), c.digest)
            << c.text;
}

TEST(Transcode, RestartMarkersAndProgressiveKeepThePixels) {
    JpegOptions o;
    o.width = 640;
    o.height = 480;
    o.exifThumbnail = true;
    const std::vector<std::uint8_t> original = makeJpeg(o);
    const std::string pixels = pixelDigest(original);
    ASSERT_FALSE(pixels.empty());
    const struct {
        int restartRows;
        bool progressive;
        std::uint8_t frame;
    } cases[] = {{1, false, 0xc0}, {0, true, 0xc2}, {2, true, 0xc2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "restart rows " << c.restartRows << ", progressive " << c.progressive);
        const std::vector<std::uint8_t> t = transcodeJpeg(original, c.restartRows, c.progressive);
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(pixelDigest(t), pixels);
        std::map<std::uint8_t, int> seen;
        for (const MarkerAt& m : listMarkers(t)) ++seen[m.marker];
        EXPECT_EQ(seen[c.frame], 1);
        EXPECT_EQ(seen[0xdd] > 0, c.restartRows > 0) << "DRI";
        int restarts = 0;
        for (int m = 0xd0; m <= 0xd7; ++m) restarts += seen[static_cast<std::uint8_t>(m)];
        // 480 rows of 16-pixel MCUs: a marker between each two of the 30 MCU rows.
        if (c.restartRows == 1 && !c.progressive) {
            EXPECT_EQ(restarts, 29);
        }
        EXPECT_EQ(restarts > 0, c.restartRows > 0);
        EXPECT_EQ(seen[0xe1], 1) << "the Exif segment is kept";
    }
    EXPECT_TRUE(transcodeJpeg({0xff, 0xd8, 0xff, 0xd9}, 1, false).empty());
}

TEST(Manifest, RefusesWhatItCannotRead) {
    TempDir d;
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"layout\traw\n", "no card line"},
        {"card\tx.img\nphoto\tp1\tcontiguous\n", "10 fields"},
        {"card\tx.img\nphoto\tp1\ts\tcontiguous\twhole\t10\t8x8\tab\t100\tsrc\n", "SECTOR+COUNT"},
        {"card\tx.img\nblock-size\tmany\n", "number"},
        {"card\tx.img\nwhat\tever\n", "unknown field"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(writeFileBytes(d.file("m.truth"),
                                   std::vector<std::uint8_t>(c.text, c.text + std::strlen(c.text))));
        CardTruth t;
        std::string why;
        EXPECT_FALSE(readManifest(d.file("m.truth"), t, &why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// The checker's four verdicts, on small synthetic photos where each is certain.
TEST(Judge, ExactPartialWrongMissed) {
    TempDir d;
    JpegOptions a, b, c;
    a.seed = 3;
    b.seed = 4;
    c.seed = 5;
    const std::vector<std::uint8_t> ja = makeJpeg(a), jb = makeJpeg(b), jc = makeJpeg(c);
    std::vector<std::uint8_t> truncated(ja.begin(),
                                        ja.begin() + static_cast<std::ptrdiff_t>(ja.size() * 2 / 3));
    truncated.insert(truncated.end(), {0xff, 0xd9});
    CardTruth truth;
    auto photo = [&](const std::string& name, std::int64_t sector, bool fragmented, bool complete,
                     const std::vector<std::uint8_t>& pixelsOf) {
        TruthPhoto p;
        p.name = name;
        p.scenario = fragmented ? "split" : "contiguous";
        p.fragmented = fragmented;
        p.complete = complete;
        p.pieces = {{sector, 8}};
        p.pixelSha256 = pixelDigest(pixelsOf);
        truth.photos.push_back(p);
    };
    const struct {
        const char* name;
        std::int64_t sector;
        bool fragmented, complete;
        const std::vector<std::uint8_t>* saved;  // nullptr: nothing saved there
        Outcome expected;
    } cases[] = {
        {"exact", 100, true, true, &ja, Outcome::Exact},
        {"truncated", 200, true, true, &truncated, Outcome::Partial},
        {"other-pixels", 300, true, true, &jb, Outcome::Wrong},
        {"not-saved", 400, true, true, nullptr, Outcome::Missed},
        // Its pixels match, yet a piece of it was never on the card: whatever decodes cleanly is made up.
        {"incomplete-but-clean", 500, true, false, &ja, Outcome::Wrong},
        {"contiguous", 600, false, true, &ja, Outcome::Exact},
        // The file at its start is another photo of the card, whole: a copy of that one, not a fake.
        {"holds-another", 700, true, true, &jc, Outcome::Missed},
    };
    for (const auto& c : cases) {
        photo(c.name, c.sector, c.fragmented, c.complete, ja);
        if (c.saved) {
            ASSERT_TRUE(writeFileBytes(d.file(" " + std::to_string(c.sector) + ".JPG"), *c.saved));
        }
    }
    photo("the-other", 800, false, true, jc);  // on the card, not saved at its own start
    std::vector<PhotoOutcome> got = judge(truth, savedFilesBySector(d.path()));
    ASSERT_EQ(got.size(), std::size(cases) + 1);
    EXPECT_EQ(got[6].holds, "the-other");
    got.pop_back();
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].outcome, cases[i].expected) << cases[i].name;
    const Tally all = tally(got).at("all");
    EXPECT_EQ(all.fragmented, 5);
    EXPECT_EQ(all.exact, 1);
    EXPECT_EQ(all.partial, 1);
    EXPECT_EQ(all.wrong, 1);
    EXPECT_EQ(all.missed, 2);
    EXPECT_EQ(all.incomplete, 1);
    EXPECT_EQ(all.incompleteWrong, 1);
    EXPECT_EQ(all.contiguous, 1);
    EXPECT_EQ(all.contiguousExact, 1);
}

TEST(Judge, NamesOfSavedFiles) {
    TempDir d;
    fs::create_directories(d.file("recup.1"));
    for (const char* n : {" 2048.JPG", "recup.1/f0000100.jpg", "recup.1/f0000300_IMG_0001.jpg", "notes.txt",
                          "x12.JPG", "f12a.jpg"})
        ASSERT_TRUE(writeFileBytes(d.file(n), {1}));
    const std::map<std::int64_t, std::string> got = savedFilesBySector(d.path(), 1000);
    std::map<std::int64_t, std::string> names;
    for (const auto& [s, p] : got) names[s] = fs::path(p).filename().string();
    const std::map<std::int64_t, std::string> expected = {
        {2048, " 2048.JPG"}, {1100, "f0000100.jpg"}, {1300, "f0000300_IMG_0001.jpg"}};
    EXPECT_EQ(names, expected);
}

TEST_F(FragmentedCards, QuickCardGroundTruthHolds) {
    std::vector<MadeCard> cards;
    std::string why;
    ASSERT_TRUE(makeFragmentedCards(*photos_, CardSet::Quick, dir.path(), cards, &why)) << why;
    ASSERT_EQ(cards.size(), 1u);
    expectTruthHolds(dir.path(), cards[0]);
    std::set<std::string> scenarios;
    for (const TruthPhoto& p : cards[0].truth.photos) scenarios.insert(p.scenario);
    for (const char* s : {"contiguous", "bifragment-random", "bifragment-photo", "photo-in-gap", "reverse",
                          "interleaved", "missing-piece", "restart-bifragment"})
        EXPECT_TRUE(scenarios.count(s)) << s;
    // Reverse order means what it says: the piece with the start lies after the rest.
    for (const TruthPhoto& p : cards[0].truth.photos)
        if (p.scenario == "reverse") {
            EXPECT_GT(p.pieces[0].sector, p.pieces[1].sector);
        }
}

TEST_F(FragmentedCards, FatCardGroundTruthHolds) {
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.vfat, mcopy or mdel is missing";
    std::vector<MadeCard> cards;
    std::string why;
    ASSERT_TRUE(makeFragmentedCards(*photos_, CardSet::Fat, dir.path(), cards, &why)) << why;
    ASSERT_EQ(cards.size(), 1u);
    expectTruthHolds(dir.path(), cards[0]);
    int fragmented = 0, deleted = 0;
    for (const TruthPhoto& p : cards[0].truth.photos) {
        fragmented += p.fragmented;
        deleted += p.scenario == "fat-deleted";
    }
    EXPECT_GE(fragmented, 10) << "the deletes and writes must leave most photos in pieces";
    EXPECT_GE(cards[0].truth.photos.size() - static_cast<std::size_t>(fragmented), 3u) << "and some whole";
    EXPECT_GE(deleted, 2);
}

// Scans a card of the fixture set through quarrix-cli and judges what it saved.
class CardScans : public FragmentedCards {
protected:
    void SetUp() override {
        FragmentedCards::SetUp();
        if (IsSkipped()) return;
        const char* c = std::getenv("QUARRIX_CLI");
        if (!c || ::access(c, X_OK) != 0) GTEST_SKIP() << "QUARRIX_CLI is not set";
        cli_ = c;
        std::string help;
        runCommand(q(cli_) + " scan --help", &help);
        reassemble_ = help.find("--reassemble") != std::string::npos;
    }
    // The walk alone and with repair, and with reassembly on (the default) also with repair and gap
    // carving, whose byte-pattern cuts the decoder then overrules.
    std::vector<std::string> configs() const {
        std::vector<std::string> c = {"--no-reassemble", "--no-reassemble --repair"};
        if (reassemble_) c.insert(c.end(), {"", "--repair --gap-carving"});
        return c;
    }
    std::vector<PhotoOutcome> scan(const CardTruth& truth, const std::string& options) {
        const std::string out = dir.file("out" + std::to_string(++runs_));
        std::string log;
        const int code = runCommand(q(cli_) + " scan " + q(dir.path() + "/" + truth.image) + " --output " +
                                        q(out) + geometryOptions(truth) + " " + options,
                                    &log);
        EXPECT_EQ(code, 0) << log;
        return judge(truth, savedFilesBySector(out));
    }
    std::string cli_;
    bool reassemble_ = false;
    int runs_ = 0;
};

// The scan of the quick card, as a user runs it: no file claimed whole with other pixels, every
// contiguous photo back.
TEST_F(CardScans, QuickCardNoBrokenPhotoPassedOffAsWhole) {
    std::vector<MadeCard> cards;
    std::string why;
    ASSERT_TRUE(makeFragmentedCards(*photos_, CardSet::Quick, dir.path(), cards, &why)) << why;
    for (const std::string& options : configs()) {
        SCOPED_TRACE("options: " + options);
        const std::vector<PhotoOutcome> outcomes = scan(cards[0].truth, options);
        for (const PhotoOutcome& o : outcomes) {
            EXPECT_NE(o.outcome, Outcome::Wrong) << o.photo << " (" << o.scenario << ") " << o.file;
            if (!o.fragmented) {
                EXPECT_EQ(o.outcome, Outcome::Exact) << o.photo << " (" << o.scenario << ")";
            }
        }
        const Tally all = tally(outcomes).at("all");
        EXPECT_GE(all.contiguous, 2);
        EXPECT_GE(all.fragmented, 6);
        // With reassembly, nine in ten of the photos in pieces (each piece on the card) come back
        // pixel for pixel.
        if (options.find("--no-reassemble") == std::string::npos) {
            EXPECT_GE(all.exact * 10, all.fragmented * 9) << all.exact << " of " << all.fragmented;
        }
    }
}

// A card fragmented by its own file system: nothing passed off as whole, and every contiguous photo
// back, also those whose scan data holds runs of zeros or of one byte (data, not filler), at the
// defaults, with repair and with reassembly.
TEST_F(CardScans, FatCardNoBrokenPhotoPassedOffAsWhole) {
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.vfat, mcopy or mdel is missing";
    std::vector<MadeCard> cards;
    std::string why;
    ASSERT_TRUE(makeFragmentedCards(*photos_, CardSet::Fat, dir.path(), cards, &why)) << why;
    // Repair with reassembly is the quick card's to check; on this larger card it would double the time.
    std::vector<std::string> runs = configs();
    runs.resize(std::min<std::size_t>(runs.size(), 3));
    for (const std::string& options : runs) {
        SCOPED_TRACE("options: " + options);
        const std::vector<PhotoOutcome> outcomes = scan(cards[0].truth, options);
        for (const PhotoOutcome& o : outcomes) {
            EXPECT_NE(o.outcome, Outcome::Wrong) << o.photo << " (" << o.scenario << ") " << o.file;
            if (!o.fragmented) {
                EXPECT_EQ(o.outcome, Outcome::Exact) << o.photo << " (" << o.scenario << ")";
            }
        }
        EXPECT_GE(tally(outcomes).at("all").contiguous, 3);
    }
}
