// The fixture JPEGs must carry what their options promise, or every test built on them proves nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/fixtures/jpeg_fixtures.h"

using namespace quarrix::fixtures;

namespace {

int count(const std::vector<MarkerAt>& ms, std::uint8_t lo, std::uint8_t hi) {
    return static_cast<int>(std::count_if(
        ms.begin(), ms.end(), [&](const MarkerAt& m) { return m.marker >= lo && m.marker <= hi; }));
}

bool contains(const std::vector<std::uint8_t>& v, const std::vector<std::uint8_t>& needle,
              std::size_t from = 0) {
    return std::search(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), needle.begin(),
                       needle.end()) != v.end();
}

}  // namespace

TEST(JpegFixtures, OptionsShowInTheSegmentChain) {
    struct Case {
        const char* name;
        JpegOptions o;
        std::uint8_t sof;
        int sos, rst, app1, app2, com;
    };
    JpegOptions base;
    base.width = 320;
    base.height = 240;
    std::vector<Case> cases;
    cases.push_back({"baseline", base, 0xc0, 1, 0, 0, 0, 0});
    JpegOptions p = base;
    p.progressive = true;
    cases.push_back({"progressive", p, 0xc2, 10, 0, 0, 0, 0});
    JpegOptions r = base;
    r.restartInterval = 4;
    // 320x240 at 4:2:0 is 20 x 15 = 300 MCUs: a marker after every 4 but the last group.
    cases.push_back({"restarts", r, 0xc0, 1, 74, 0, 0, 0});
    JpegOptions e = base;
    e.exifThumbnail = true;
    e.app2 = true;
    e.comment = "fixture";
    cases.push_back({"segments", e, 0xc0, 1, 0, 1, 1, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> j = makeJpeg(c.o);
        ASSERT_GT(j.size(), 1000u);
        EXPECT_EQ(j[j.size() - 2], 0xff);
        EXPECT_EQ(j[j.size() - 1], 0xd9);
        auto ms = listMarkers(j);
        EXPECT_EQ(count(ms, c.sof, c.sof), 1);
        if (c.sos == 1)
            EXPECT_EQ(count(ms, 0xda, 0xda), 1);
        else
            EXPECT_GT(count(ms, 0xda, 0xda), 1);
        EXPECT_EQ(count(ms, 0xd0, 0xd7), c.rst);
        EXPECT_EQ(count(ms, 0xdd, 0xdd), c.rst ? 1 : 0);
        EXPECT_EQ(count(ms, 0xe1, 0xe1), c.app1);
        EXPECT_EQ(count(ms, 0xe2, 0xe2), c.app2);
        EXPECT_EQ(count(ms, 0xfe, 0xfe), c.com);
        EXPECT_EQ(ms.back().marker, 0xd9);
        EXPECT_EQ(ms.back().offset, j.size() - 2);
        std::vector<std::uint8_t> rgb;
        int w = 0, h = 0;
        ASSERT_TRUE(decodePixels(j, rgb, w, h));
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
    }
}

TEST(JpegFixtures, ExifThumbnailIsACompleteJpegInsideApp1) {
    JpegOptions o;
    o.exifThumbnail = true;
    std::vector<std::uint8_t> j = makeJpeg(o);
    auto ms = listMarkers(j);
    auto app1 = std::find_if(ms.begin(), ms.end(), [](const MarkerAt& m) { return m.marker == 0xe1; });
    ASSERT_NE(app1, ms.end());
    std::size_t len = (std::size_t{j[app1->offset + 2]} << 8) | j[app1->offset + 3];
    std::vector<std::uint8_t> seg(j.begin() + static_cast<std::ptrdiff_t>(app1->offset + 4),
                                  j.begin() + static_cast<std::ptrdiff_t>(app1->offset + 2 + len));
    const std::vector<std::uint8_t> soiBytes = {0xff, 0xd8, 0xff};
    auto soi = std::search(seg.begin(), seg.end(), soiBytes.begin(), soiBytes.end());
    ASSERT_NE(soi, seg.end());
    std::vector<std::uint8_t> thumb(soi, seg.end());
    EXPECT_TRUE(contains(thumb, {0xff, 0xc0}));
    EXPECT_EQ(thumb[thumb.size() - 2], 0xff);
    EXPECT_EQ(thumb.back(), 0xd9);
    std::vector<std::uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(decodePixels(thumb, rgb, w, h));
    EXPECT_EQ(w, 160);
}

TEST(JpegFixtures, SeedsDifferAndTruncationFailsTheStrictDecode) {
    JpegOptions a, b;
    b.seed = 2;
    std::vector<std::uint8_t> ja = makeJpeg(a), jb = makeJpeg(b);
    EXPECT_NE(ja, jb);
    EXPECT_EQ(ja, makeJpeg(a));
    std::vector<std::uint8_t> cut(ja.begin(), ja.begin() + static_cast<std::ptrdiff_t>(ja.size() / 2));
    std::vector<std::uint8_t> rgb;
    int w = 0, h = 0;
    EXPECT_FALSE(decodePixels(cut, rgb, w, h));
    EXPECT_TRUE(decodePixels(cut, rgb, w, h, true));
    JpegOptions bad;
    bad.subsampling = 123;
    EXPECT_TRUE(makeJpeg(bad).empty());
}
