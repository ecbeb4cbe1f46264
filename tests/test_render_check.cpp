// The render check and the preview: what decodes, what does not, and where the preview is drawn.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "platform/turbojpeg_decoder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"

namespace quarrix {
namespace {

using fixtures::FakeHost;

struct Rig {
    ScanState s;
    FakeHost host;
    platform::TurboJpegDecoder decoder;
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

TEST(TurboJpegDecoder, NaturalSizeAndTheSmallestScaleThatCoversTheBox) {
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
    platform::TurboJpegDecoder d;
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

TEST(TurboJpegDecoder, ReducedCopyMatchesTheFullDecode) {
    // A scaled decode still shows the picture: its mean colour is that of the full-size one.
    const auto jpeg = photo(800, 600);
    platform::TurboJpegDecoder d;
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
