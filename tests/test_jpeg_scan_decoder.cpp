// The resumable scan decoder: its DC levels against libjpeg's own coefficients, resuming across any
// split of the data, and the first invalid position for each kind of damage.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "engine/jpeg/jpeg_scan_decoder.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/real_photos.h"

using namespace quarrix;
using quarrix::fixtures::JpegOptions;
using quarrix::fixtures::makeJpeg;

namespace {

struct JumpError {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};
extern "C" void jumpOnError(j_common_ptr c) {
    std::longjmp(reinterpret_cast<JumpError*>(c->err)->jump, 1);
}
extern "C" void quietMessage(j_common_ptr) {}

// DC levels (coefficient x quantiser) of every block of every component as libjpeg reads them.
bool libjpegDcLevels(const std::vector<std::uint8_t>& jpeg, std::array<std::vector<std::int32_t>, 4>& out,
                     std::array<int, 4>& widthInBlocks) {
    jpeg_decompress_struct cinfo;
    JumpError err;
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = jumpOnError;
    err.base.output_message = quietMessage;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    jvirt_barray_ptr* coefs = jpeg_read_coefficients(&cinfo);
    for (int c = 0; c < cinfo.num_components; ++c) {
        jpeg_component_info* ci = &cinfo.comp_info[c];
        const int w = static_cast<int>(ci->width_in_blocks), h = static_cast<int>(ci->height_in_blocks);
        widthInBlocks[static_cast<std::size_t>(c)] = w;
        auto& v = out[static_cast<std::size_t>(c)];
        v.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
        for (int y = 0; y < h; ++y) {
            JBLOCKARRAY row = (*cinfo.mem->access_virt_barray)(
                reinterpret_cast<j_common_ptr>(&cinfo), coefs[c], static_cast<JDIMENSION>(y), 1, FALSE);
            for (int x = 0; x < w; ++x)
                v[static_cast<std::size_t>(y * w + x)] = row[0][x][0] * ci->quant_table->quantval[0];
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Decodes the scan in pieces of `piece` bytes, carrying the undecoded tail into the next piece, as
// reassembly does at block boundaries.
DecodeResult decodeInPieces(const ScanLayout& layout, const std::vector<std::uint8_t>& jpeg,
                            std::size_t piece, DcPicture& pic, std::size_t& endOffset) {
    ScanDecoderState st = initialDecoderState(layout);
    std::vector<std::uint8_t> buf;
    std::size_t next = layout.headerEnd;
    std::size_t base = next;  // file offset of buf[0]
    DecodeResult r;
    while (true) {
        const std::size_t take = std::min(piece, jpeg.size() - next);
        buf.insert(buf.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(next),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(next + take));
        next += take;
        r = decodeScan(layout, st, buf.data(), buf.size(), &pic);
        if (r.stop != DecodeStop::NeedMore || next >= jpeg.size()) break;
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.position));
        base += r.position;
    }
    endOffset = base + r.position;
    return r;
}

void expectSameDc(const ScanLayout& layout, const DcPicture& pic, const std::vector<std::uint8_t>& jpeg) {
    std::array<std::vector<std::int32_t>, 4> ref;
    std::array<int, 4> refWide{};
    ASSERT_TRUE(libjpegDcLevels(jpeg, ref, refWide));
    for (int c = 0; c < layout.components; ++c) {
        const ScanComponent& sc = layout.comp[static_cast<std::size_t>(c)];
        const int w = refWide[static_cast<std::size_t>(c)];
        const int h = static_cast<int>(ref[static_cast<std::size_t>(c)].size()) / w;
        int wrong = 0;
        for (int y = 0; y < h && y < sc.blocksHigh; ++y)
            for (int x = 0; x < w && x < sc.blocksWide; ++x)
                if (pic.at(layout, c, x, y) !=
                    ref[static_cast<std::size_t>(c)][static_cast<std::size_t>(y * w + x)])
                    ++wrong;
        EXPECT_EQ(wrong, 0) << "component " << c;
    }
}

std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct SoundCase {
    const char* name;
    int subsampling;
    int restartInterval;
    std::size_t piece;
};

}  // namespace

TEST(JpegScanDecoder, SoundFilesDecodeToTheirEndInAnyPiecesWithLibjpegsDcLevels) {
    const SoundCase cases[] = {
        {"420 whole", 420, 0, 1u << 30},
        {"420 in 4 KiB", 420, 0, 4096},
        {"420 bytewise", 420, 0, 1},
        {"444 in 509 B", 444, 0, 509},
        {"422 in 4 KiB", 422, 0, 4096},
        {"411 in 4 KiB", 411, 0, 4096},
        {"restarts every 7 MCUs in 1000 B", 420, 7, 1000},
        {"restarts every MCU in 3 B", 444, 1, 3},
    };
    for (const SoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        JpegOptions o;
        o.width = 333;
        o.height = 250;
        o.subsampling = c.subsampling;
        o.restartInterval = c.restartInterval;
        o.exifThumbnail = true;
        const std::vector<std::uint8_t> jpeg = makeJpeg(o);
        ScanLayout layout;
        ASSERT_EQ(parseScanLayout(jpeg.data(), jpeg.size(), layout), LayoutResult::Ok);
        EXPECT_EQ(layout.width, 333);
        EXPECT_EQ(layout.restartInterval, c.restartInterval);
        DcPicture pic;
        pic.reset(layout);
        std::size_t end = 0;
        const DecodeResult r = decodeInPieces(layout, jpeg, c.piece, pic, end);
        ASSERT_EQ(r.stop, DecodeStop::Complete) << invalidReasonText(r.reason) << " at " << r.position;
        EXPECT_EQ(end, jpeg.size());  // just past the FF D9
        expectSameDc(layout, pic, jpeg);
    }
}

TEST(JpegScanDecoder, RealPhotographDecodesCompletelyWithLibjpegsDcLevels) {
    std::string why;
    const auto* photos = fixtures::realPhotos(&why);
    if (!photos) GTEST_SKIP() << why;
    const auto picked = fixtures::pickPhotos(*photos, 6u << 20, 2, 200000);
    if (picked.empty()) GTEST_SKIP() << "no photo of that size";
    for (const auto& photo : picked) {
        SCOPED_TRACE(photo.path);
        const auto jpeg = fileBytes(photo.path);
        ScanLayout layout;
        const LayoutResult lr = parseScanLayout(jpeg.data(), jpeg.size(), layout);
        if (lr == LayoutResult::NotBaseline) continue;
        ASSERT_EQ(lr, LayoutResult::Ok);
        DcPicture pic;
        pic.reset(layout);
        std::size_t end = 0;
        const DecodeResult r = decodeInPieces(layout, jpeg, 16384, pic, end);
        ASSERT_EQ(r.stop, DecodeStop::Complete) << invalidReasonText(r.reason) << " at " << r.position;
        expectSameDc(layout, pic, jpeg);
    }
}

TEST(JpegScanDecoder, HeadersItDoesNotFollow) {
    JpegOptions o;
    o.width = 64;
    o.height = 64;
    o.progressive = true;
    const auto progressive = makeJpeg(o);
    ScanLayout layout;
    EXPECT_EQ(parseScanLayout(progressive.data(), progressive.size(), layout), LayoutResult::NotBaseline);
    o.progressive = false;
    auto jpeg = makeJpeg(o);
    const std::vector<std::uint8_t> noStart(jpeg.begin() + 2, jpeg.end());
    EXPECT_EQ(parseScanLayout(noStart.data(), noStart.size(), layout), LayoutResult::Damaged);
    const std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + 200);  // ends inside the tables
    EXPECT_EQ(parseScanLayout(cut.data(), cut.size(), layout), LayoutResult::Damaged);
}

namespace {

// A 64 x 64 baseline file (standard tables) whose scan data is replaced by the given bytes.
std::vector<std::uint8_t> withScanData(const std::vector<std::uint8_t>& data, int restartInterval = 0) {
    JpegOptions o;
    o.width = 64;
    o.height = 64;
    o.restartInterval = restartInterval;
    auto jpeg = makeJpeg(o);
    ScanLayout layout;
    parseScanLayout(jpeg.data(), jpeg.size(), layout);
    jpeg.resize(layout.headerEnd);
    jpeg.insert(jpeg.end(), data.begin(), data.end());
    return jpeg;
}

struct DamageCase {
    const char* name;
    std::vector<std::uint8_t> jpeg;  // whole file
    InvalidReason reason;
    std::size_t at;  // expected position, from the start of the scan data
};

}  // namespace

TEST(JpegScanDecoder, ReportsTheFirstInvalidPosition) {
    JpegOptions o;
    o.width = 256;
    o.height = 256;
    o.restartInterval = 4;
    const auto sound = makeJpeg(o);
    ScanLayout layout;
    ASSERT_EQ(parseScanLayout(sound.data(), sound.size(), layout), LayoutResult::Ok);
    const std::size_t data0 = layout.headerEnd;
    std::size_t rst1 = 0, rst0 = 0;
    for (std::size_t i = data0; i + 1 < sound.size(); ++i) {
        if (sound[i] == 0xFF && sound[i + 1] == 0xD0 && !rst0) rst0 = i;
        if (sound[i] == 0xFF && sound[i + 1] == 0xD1) {
            rst1 = i;
            break;
        }
    }
    ASSERT_GT(rst1, rst0);

    std::vector<DamageCase> cases;
    {
        auto j = sound;
        j[rst1 + 1] = 0xD3;  // RST3 where RST1 is due
        cases.push_back({"restart out of sequence", j, InvalidReason::RestartOutOfSequence, rst1 - data0});
    }
    {
        auto j = sound;
        j[rst0 + 1] = 0xC4;  // a table marker inside the data
        cases.push_back(
            {"foreign marker where a restart is due", j, InvalidReason::UnexpectedMarker, rst0 - data0});
    }
    {
        auto j = sound;
        j.erase(j.begin() + static_cast<std::ptrdiff_t>(rst0),
                j.begin() + static_cast<std::ptrdiff_t>(rst0 + 2));
        cases.push_back({"restart missing", j, InvalidReason::RestartOutOfSequence, rst0 - data0});
    }
    // Standard luminance tables: DC category 0 is "00", ZRL is "11111111001". Four ZRLs go past 63.
    // 00 11111111001 11111111001 11111111001 11111111001, then 1s.
    cases.push_back({"coefficient index past 63",
                     withScanData({0x3F, 0xCF, 0xF9, 0xFF, 0x00, 0x3F, 0xE7, 0xFF, 0x00, 0xFF, 0x00}),
                     InvalidReason::CoefficientPast63, 6});
    // Sixteen 1 bits are no code of any table.
    cases.push_back({"no such code", withScanData({0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}),
                     InvalidReason::BadCode, 0});
    {
        // One row of MCUs fewer in the frame than in the data: the data goes on where EOI is due.
        auto j = sound;
        const std::size_t sof = [&] {
            for (std::size_t i = 2; i + 1 < j.size(); ++i)
                if (j[i] == 0xFF && j[i + 1] == 0xC0) return i;
            return std::size_t{0};
        }();
        j[sof + 5] = 0;
        j[sof + 6] = 240;  // 256 -> 240 lines
        ScanLayout shorter;
        parseScanLayout(j.data(), j.size(), shorter);
        cases.push_back({"more MCUs than the frame", j, InvalidReason::TooManyMcus, 0});
    }
    {
        // End of image where more MCUs are due (the frame claims more lines than the data holds).
        auto j = sound;
        for (std::size_t i = 2; i + 1 < j.size(); ++i)
            if (j[i] == 0xFF && j[i + 1] == 0xC0) {
                j[i + 5] = 1;
                j[i + 6] = 16;  // 272 lines
                break;
            }
        cases.push_back(
            {"end of image too early", j, InvalidReason::UnexpectedMarker, sound.size() - 2 - data0});
    }

    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScanLayout l;
        ASSERT_EQ(parseScanLayout(c.jpeg.data(), c.jpeg.size(), l), LayoutResult::Ok);
        ScanDecoderState st = initialDecoderState(l);
        const DecodeResult r =
            decodeScan(l, st, c.jpeg.data() + l.headerEnd, c.jpeg.size() - l.headerEnd, nullptr);
        ASSERT_EQ(r.stop, DecodeStop::Invalid);
        EXPECT_EQ(r.reason, c.reason) << invalidReasonText(r.reason);
        if (c.reason != InvalidReason::TooManyMcus)
            EXPECT_NEAR(static_cast<double>(r.position), static_cast<double>(c.at), 2.0);
        else
            EXPECT_GT(r.position, 0u);
    }
}

TEST(JpegScanDecoder, StopsAtTheMcuLimitAndGoesOnFromThere) {
    JpegOptions o;
    o.width = 320;
    o.height = 240;
    const auto jpeg = makeJpeg(o);
    ScanLayout layout;
    ASSERT_EQ(parseScanLayout(jpeg.data(), jpeg.size(), layout), LayoutResult::Ok);
    ScanDecoderState st = initialDecoderState(layout);
    const std::uint8_t* d = jpeg.data() + layout.headerEnd;
    const std::size_t n = jpeg.size() - layout.headerEnd;
    DecodeResult r = decodeScan(layout, st, d, n, nullptr, 17);
    ASSERT_EQ(r.stop, DecodeStop::Limit);
    EXPECT_EQ(st.mcu, 17);
    r = decodeScan(layout, st, d + r.position, n - r.position, nullptr);
    EXPECT_EQ(r.stop, DecodeStop::Complete);
    EXPECT_EQ(st.mcu, layout.mcuCount);
}
