// The render check and the preview: what decodes, what does not, and where the preview is drawn.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "engine/context.h"
#include "engine/jpeg/data_walk.h"
#include "engine/jpeg/render_check.h"
#include "platform/jpeg_decoder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"

namespace quarrix {
namespace {

using fixtures::FakeHost;

struct Rig {
    ScanState s;
    FakeHost host;
    platform::JpegDecoder decoder;
    Engine e{s, host, decoder};
};

std::vector<std::uint8_t> photo(int w, int h, bool progressive = false) {
    fixtures::JpegOptions o;
    o.width = w;
    o.height = h;
    o.progressive = progressive;
    return fixtures::makeJpeg(o);
}

TEST(PreviewGeometry, WorkedExamplesInTwips) {
    struct Case {
        double c, d;
        std::int64_t w, h;
        double x, y;
    };
    const std::vector<Case> cases = {
        {9600, 7200, 7840, 5880, 10, 0},       // 640 x 480: fit the height
        {24000, 13500, 7860, 4421, 0, 729.5},  // 1600 x 900: fit the width
        {45000, 60000, 4410, 5880, 1725, 0},   // 3000 x 4000
        {1500, 1500, 5880, 5880, 990, 0},      // 100 x 100, enlarged
        {7860, 5880, 7860, 5880, 0, 0},        // the box's own proportions fill it
        {15, 15, 5880, 5880, 990, 0},          // 1 x 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.c) + " x " + std::to_string(c.d));
        const PreviewGeometry g = previewGeometry(7860, 5880, c.c, c.d);
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.w, c.w);
        EXPECT_EQ(g.h, c.h);
        EXPECT_DOUBLE_EQ(g.x, c.x);
        EXPECT_DOUBLE_EQ(g.y, c.y);
    }
}

TEST(PreviewGeometry, InPixelsOfTheWindowBox) {
    // The same rule in the box's pixels (524 x 392).
    PreviewGeometry g = previewGeometry(524, 392, 1600, 900);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.w, 524);
    EXPECT_EQ(g.h, 295);  // 0.3275 x 900 = 294.75
    EXPECT_DOUBLE_EQ(g.y, 48.5);
    g = previewGeometry(524, 392, 1, 1);
    EXPECT_EQ(g.w, 392);
    EXPECT_DOUBLE_EQ(g.x, 66);
}

TEST(PreviewGeometry, ZeroSidedPictureHasNoGeometry) {
    EXPECT_FALSE(previewGeometry(7860, 5880, 0, 600).ok);
    EXPECT_FALSE(previewGeometry(7860, 5880, 800, 0).ok);
    EXPECT_FALSE(previewGeometry(0, 0, 800, 600).ok);
}

TEST(RenderCheck, WhatDecodesAndWhatDoesNot) {
    const auto good = photo(800, 600);
    auto truncated = good;
    truncated.resize(good.size() * 2 / 3);  // cut inside the scan data: the decoder only warns
    auto noScan = good;
    {
        const auto markers = fixtures::listMarkers(good);
        for (auto& m : markers)
            if (m.marker == 0xDA) noScan.resize(m.offset);  // header only: no scan at all
    }
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        bool renders;
    };
    const std::vector<Case> cases = {
        {"whole file", good, true},
        {"whole file and two zeros",
         [&] {
             auto b = good;
             b.push_back(0);
             b.push_back(0);
             return b;
         }(),
         true},
        {"progressive", photo(640, 480, true), true},
        {"truncated scan", truncated, true},
        {"header without scan", noScan, false},
        {"all zeros", std::vector<std::uint8_t>(4096, 0), false},
        {"random text", std::vector<std::uint8_t>(4096, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        auto pic = pictureFromBytes(r.e, c.bytes, 0, c.bytes.size());
        EXPECT_EQ(pic != nullptr, c.renders);
        EXPECT_TRUE(r.host.messages.empty());
    }
}

TEST(RenderCheck, EmptyCountAndBadIndex) {
    Rig r;
    const auto good = photo(800, 600);
    EXPECT_EQ(pictureFromBytes(r.e, good, 0, 0), nullptr);
    EXPECT_EQ(pictureFromBytes(r.e, {}, 0, 0), nullptr);
    EXPECT_TRUE(r.host.messages.empty());

    EXPECT_EQ(pictureFromBytes(r.e, good, good.size(), 10), nullptr);
    EXPECT_EQ(pictureFromBytes(r.e, good, 0, good.size() + 1), nullptr);
    EXPECT_EQ(pictureFromBytes(r.e, {}, 0, 5), nullptr);
    ASSERT_EQ(r.host.messages.size(), 3u);
    for (auto& m : r.host.messages) {
        EXPECT_EQ(m.first, "Unable to load picture from byte array");
        EXPECT_EQ(m.second, Icon::Exclamation);
    }
}

// The check decodes as small as it can; a picture meant for the preview keeps its bytes so the window
// can decode the one it shows at the size it shows it, and one that is not shown keeps nothing.
TEST(RenderCheck, KeepsTheBytesOnlyOfAReducedPreview) {
    struct Case {
        int w, h;
        bool forPreview, keepsBytes;
    };
    const std::vector<Case> cases = {
        {800, 600, true, true},     // 100 x 75 at 1/8, smaller than the box
        {800, 600, false, false},   // no preview: nothing kept
        {6000, 4000, true, false},  // 750 x 500 at 1/8 already covers 524 x 392
        {64, 48, true, true},       // 8 x 6, below its own natural size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.forPreview ? " preview" : ""));
        Rig r;
        const auto jpeg = photo(c.w, c.h);
        auto pic = pictureFromBytes(r.e, jpeg, 0, jpeg.size(), c.forPreview);
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->pixelWidth, (c.w + 7) / 8);
        EXPECT_EQ(static_cast<bool>(pic->jpeg), c.keepsBytes);
        if (pic->jpeg) {
            EXPECT_EQ(*pic->jpeg, jpeg);
        }
    }
}

TEST(JpegDecoder, NaturalSizeAndTheSmallestScaleThatCoversTheBox) {
    const auto jpeg = photo(800, 600);
    struct Case {
        int minW, minH, pixelW, pixelH;
    };
    const std::vector<Case> cases = {
        {0, 0, 100, 75},       // 1/8
        {524, 392, 600, 450},  // 3/4
        {200, 150, 200, 150},  // 1/4 exactly
        {801, 1, 800, 600},    // nothing smaller covers it: full size
        {2000, 2000, 800, 600},
    };
    platform::JpegDecoder d;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.minW) + "x" + std::to_string(c.minH));
        auto pic = d.decode(jpeg.data(), jpeg.size(), c.minW, c.minH);
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->width, 800);
        EXPECT_EQ(pic->height, 600);
        EXPECT_EQ(pic->pixelWidth, c.pixelW);
        EXPECT_EQ(pic->pixelHeight, c.pixelH);
        ASSERT_EQ(pic->rgb.size(), static_cast<std::size_t>(c.pixelW * c.pixelH * 3));
    }
}

TEST(JpegDecoder, ReducedCopyMatchesTheFullDecode) {
    // A scaled decode still shows the picture: its mean colour is that of the full-size one.
    const auto jpeg = photo(800, 600);
    platform::JpegDecoder d;
    auto small = d.decode(jpeg.data(), jpeg.size(), 0, 0);
    std::vector<std::uint8_t> full;
    int w = 0, h = 0;
    ASSERT_TRUE(fixtures::decodePixels(jpeg, full, w, h));
    ASSERT_TRUE(small);
    for (int ch = 0; ch < 3; ++ch) {
        double a = 0, b = 0;
        for (std::size_t i = ch; i < full.size(); i += 3) a += full[i];
        for (std::size_t i = ch; i < small->rgb.size(); i += 3) b += small->rgb[i];
        a /= full.size() / 3.0;
        b /= small->rgb.size() / 3.0;
        EXPECT_NEAR(a, b, 3.0) << "channel " << ch;
    }
}

// The offset of the FF of the first marker with this code, or 0.
std::size_t markerAt(const std::vector<std::uint8_t>& jpeg, std::uint8_t code) {
    for (const auto& m : fixtures::listMarkers(jpeg))
        if (m.marker == code) return m.offset;
    return 0;
}

// A copy whose frame header (SOF0 or SOF2) claims another size.
std::vector<std::uint8_t> withFrameSize(std::vector<std::uint8_t> jpeg, int w, int h) {
    std::size_t f = markerAt(jpeg, 0xC0);
    if (f == 0) f = markerAt(jpeg, 0xC2);
    jpeg[f + 5] = static_cast<std::uint8_t>(h >> 8);
    jpeg[f + 6] = static_cast<std::uint8_t>(h);
    jpeg[f + 7] = static_cast<std::uint8_t>(w >> 8);
    jpeg[f + 8] = static_cast<std::uint8_t>(w);
    return jpeg;
}

std::vector<std::uint8_t> withByte(std::vector<std::uint8_t> jpeg, std::uint8_t code, std::size_t at,
                                   std::uint8_t v) {
    jpeg[markerAt(jpeg, code) + at] = v;
    return jpeg;
}

// A second start-of-image in the middle of the entropy-coded data, clear of any FF there.
std::vector<std::uint8_t> withSecondSoi(std::vector<std::uint8_t> jpeg) {
    std::size_t i = (markerAt(jpeg, 0xDA) + jpeg.size()) / 2;
    while (jpeg[i - 1] == 0xFF || jpeg[i] == 0xFF || jpeg[i + 1] == 0xFF) ++i;
    jpeg[i] = 0xFF;
    jpeg[i + 1] = 0xD8;
    return jpeg;
}

long maxRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

struct DecodeCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool renders;
    bool warns;
};

std::vector<DecodeCase> decodeCases() {
    const auto good = photo(800, 600);
    auto truncated = good;
    truncated.resize(good.size() * 2 / 3);
    // A few hundred bytes of header claiming the largest frames there are.
    auto tiny = photo(16, 16);
    auto tinyProgressive = photo(16, 16, true);
    tiny.resize(300);
    tinyProgressive.resize(300);
    return {
        {"sound baseline", good, true, false},
        {"progressive", photo(640, 480, true), true, false},
        {"truncated in the scan: grey below the cut", truncated, true, true},
        {"two SOI markers", withSecondSoi(good), false, false},
        {"frame wider than 65500", withFrameSize(good, 65535, 600), false, false},
        {"12-bit precision", withByte(good, 0xC0, 4, 12), false, false},
        {"SOS with 0 components", withByte(good, 0xDA, 4, 0), false, false},
        {"SOS with 255 components", withByte(good, 0xDA, 4, 255), false, false},
        {"65535 x 65535 in 300 bytes", withFrameSize(tiny, 65535, 65535), false, false},
        {"65500 x 65500 baseline in 300 bytes", withFrameSize(tiny, 65500, 65500), false, false},
        {"65500 x 65500 progressive in 300 bytes", withFrameSize(tinyProgressive, 65500, 65500), false,
         false},
        {"65500 x 65500 baseline over a whole photo", withFrameSize(good, 65500, 65500), false, false},
    };
}

// Each file is decoded on a decoder that has just refused another, and a sound photo decodes after
// it: a refused file leaves nothing behind. The frames that claim billions of pixels are refused
// before the decoder allocates for them.
TEST(JpegDecoder, FaultsTruncationAndHugeFrames) {
    const auto good = photo(800, 600);
    const auto cases = decodeCases();
    platform::JpegDecoder d;
    const long rssBefore = maxRssKiB();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pic = d.decode(c.bytes.data(), c.bytes.size(), 0, 0);
        ASSERT_EQ(pic != nullptr, c.renders);
        if (pic) {
            EXPECT_EQ(pic->warnings > 0, c.warns) << pic->warnings;
            EXPECT_GT(pic->pixelWidth, 0);
        }
        auto after = d.decode(good.data(), good.size(), 0, 0);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->warnings, 0);
    }
    EXPECT_LT(maxRssKiB() - rssBefore, 64 * 1024) << "KiB more at the peak";
}

// A progressive photo cut or garbled the ways a card leaves one gives no picture or a warning, as a
// baseline one does; whole, it gives none, at every scale the preview and the thumbnails ask for.
TEST(JpegDecoder, ProgressivePhotoCutOrGarbled) {
    const auto whole = photo(1024, 768, true);
    std::vector<std::size_t> scans;
    for (const auto& m : fixtures::listMarkers(whole))
        if (m.marker == 0xDA) scans.push_back(m.offset);
    ASSERT_GE(scans.size(), 4u);
    auto endedAt = [&](std::size_t n) {
        std::vector<std::uint8_t> b(whole.begin(), whole.begin() + static_cast<long>(n));
        b.insert(b.end(), {0xFF, 0xD9});
        return b;
    };
    // Between two scans: the tables (if any) and the start of scan that follow the data.
    std::size_t boundary = scans[scans.size() / 2];
    for (const auto& m : fixtures::listMarkers(whole))
        if (m.offset > scans[scans.size() / 2 - 1] && m.offset < boundary && m.marker != 0xD0)
            boundary = std::min(boundary, m.offset);
    auto garbled = whole;
    for (std::size_t i = scans[scans.size() / 2] + 200; i < scans[scans.size() / 2] + 260; ++i)
        if (garbled[i] != 0xFF && garbled[i - 1] != 0xFF)
            garbled[i] = static_cast<std::uint8_t>(garbled[i] * 7 + 1);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"cut in a scan's data, FF D9 added", endedAt(scans[scans.size() / 2] + 300)},
        {"cut between two scans, FF D9 added", endedAt(boundary)},
        {"cut after the first scan", endedAt(scans[1])},
        {"garbled in a later scan", garbled},
    };
    platform::JpegDecoder d;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [w, h] : {std::pair{0, 0}, std::pair{524, 392}, std::pair{4000, 4000}}) {
            auto pic = d.decode(c.bytes.data(), c.bytes.size(), w, h);
            if (pic) {
                EXPECT_GT(pic->warnings, 0) << w << " x " << h;
            }
        }
    }
    for (const auto& [w, h] :
         {std::pair{0, 0}, std::pair{200, 150}, std::pair{524, 392}, std::pair{4000, 4000}}) {
        auto pic = d.decode(whole.data(), whole.size(), w, h);
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->warnings, 0);
        EXPECT_EQ(pic->width, 1024);
        EXPECT_GE(pic->pixelWidth, std::min(w, 1024));
    }
}

// One decoder shared by threads, as the scan's workers share it, gives every thread its own answer.
TEST(JpegDecoder, SeveralThreadsAtOnce) {
    const auto cases = decodeCases();
    platform::JpegDecoder d;
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round)
                for (std::size_t i = 0; i < cases.size(); ++i) {
                    const auto& c = cases[(i + static_cast<std::size_t>(t)) % cases.size()];
                    auto pic = d.decode(c.bytes.data(), c.bytes.size(), 0, 0);
                    if ((pic != nullptr) != c.renders || (pic && (pic->warnings > 0) != c.warns)) ++wrong[t];
                }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(DrawPreview, PaintsTheHeldPictureOrTheFallbackText) {
    struct Case {
        std::string name;
        std::shared_ptr<const Picture> held;
        bool painted;
    };
    auto sized = [](int w, int h) {
        auto p = std::make_shared<Picture>();
        p->width = w;
        p->height = h;
        return std::shared_ptr<const Picture>(p);
    };
    const std::vector<Case> cases = {
        {"picture", sized(800, 600), true},
        {"none", nullptr, false},
        {"zero width", sized(0, 600), false},
        {"zero height", sized(800, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.s.heldPicture = c.held;
        drawPreview(r.e);
        EXPECT_EQ(r.host.previews, c.painted ? 1 : 0);
        EXPECT_EQ(r.host.noPreviews, c.painted ? 0 : 1);
        EXPECT_EQ(r.s.heldPicture != nullptr, c.painted) << "a failed preview empties the holder";
    }
}

TEST(RenderRebuilt, AddsTwoZerosAndHoldsThePicture) {
    Rig r;
    const auto jpeg = photo(800, 600);
    r.s.rebuilt.assign(jpeg.size() + 500, 0xAA);  // stale bytes past the walked ones
    std::copy(jpeg.begin(), jpeg.end(), r.s.rebuilt.begin());
    r.s.rebuiltLength = static_cast<std::int32_t>(jpeg.size());
    EXPECT_TRUE(renderRebuilt(r.e));
    ASSERT_EQ(r.s.rebuilt.size(), jpeg.size() + 2);
    EXPECT_EQ(r.s.rebuilt[jpeg.size()], 0);
    EXPECT_EQ(r.s.rebuilt[jpeg.size() + 1], 0);
    ASSERT_TRUE(r.s.heldPicture);

    r.s.rebuiltLength = 0;
    EXPECT_FALSE(renderRebuilt(r.e));
    EXPECT_EQ(r.s.rebuilt.size(), 2u);
    EXPECT_FALSE(r.s.heldPicture);
}

}  // namespace
}  // namespace quarrix
