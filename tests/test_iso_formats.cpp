// Phone photos (HEIC, AVIF) and videos (MP4, MOV, 3GP, AVCHD transport streams) as container formats:
// each real file, made from a real photograph by heif-enc or ffmpeg, is recognised by exactly one
// format, ends exactly where it ends whatever follows it, and checks (the photos decode); damaged
// boxes and packets end every walk cleanly and within bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include "engine/formats/format.h"
#include "engine/formats/heif.h"
#include "engine/formats/iso_video.h"
#include "engine/formats/mpeg_ts.h"
#include "platform/heif_decoder.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/phone_media.h"
#include "tests/fixtures/real_photos.h"

namespace quarrix::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;

const ImageDecoders& decoders() {
    static const platform::ContainerImageDecoders d;
    return d;
}

std::vector<const Format*> recognisersOf(const Bytes& b) {
    std::vector<const Format*> out;
    Bytes head(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(b.size(), 4096)));
    head.resize(std::max<std::size_t>(head.size(), 512), 0);
    for (const Format* f : containerFormats())
        if (f->recognises(head.data(), head.size())) out.push_back(f);
    return out;
}

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// ---- the real files ----

class PhoneMediaFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        const fixtures::RealPhotos* photos = fixtures::realPhotos(&why);
        if (!photos) {
            reason_ = why;
            return;
        }
        // A photo of a phone-sized few hundred kilobytes keeps the encoders quick.
        const std::vector<fixtures::RealPhoto> picked =
            fixtures::pickPhotos(*photos, 1u << 20, 1, 60'000, 400'000);
        if (picked.empty()) {
            reason_ = "no photo of 60-400 kB among the real photos";
            return;
        }
        photo_ = picked[0];
        dir_ = new fixtures::TempDir;
        media_ = fixtures::makePhoneMedia(photo_, dir_->path(), &skipped_);
        if (media_.empty()) reason_ = "no phone media could be made: " + skipped_;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!reason_.empty()) GTEST_SKIP() << reason_;
        if (!skipped_.empty()) std::printf("not made: %s\n", skipped_.c_str());
    }

    static inline fixtures::TempDir* dir_ = nullptr;
    static inline std::vector<fixtures::PhoneMedia> media_;
    static inline fixtures::RealPhoto photo_;
    static inline std::string reason_, skipped_;
};

std::string_view formatNameFor(const fixtures::PhoneMedia& m) {
    if (m.extension == "HEIC" || m.extension == "AVIF") return "HEIF";
    if (m.extension == "MTS") return "MPEG-TS";
    return "ISO video";
}

TEST_F(PhoneMediaFiles, EachIsRecognisedByOneFormatEndsExactlyAndChecks) {
    const Bytes jpeg = fixtures::readFileBytes(photo_.path);
    for (const fixtures::PhoneMedia& m : media_) {
        SCOPED_TRACE(m.name);
        const Bytes file = fixtures::readFileBytes(m.path);
        ASSERT_GT(file.size(), 1000u);
        const std::vector<const Format*> found = recognisersOf(file);
        ASSERT_EQ(found.size(), 1u);
        const Format& f = *found[0];
        EXPECT_EQ(f.name(), formatNameFor(m));
        EXPECT_EQ(f.kind(), m.video ? FileKind::Video : FileKind::Heif);

        // Whatever the next clusters hold: free space, another photo, noise, the next file of the kind.
        const struct {
            const char* name;
            Bytes after;
        } followers[] = {{"end of the volume", {}},
                         {"zeros", Bytes(64 * 1024, 0)},
                         {"a JPEG", jpeg},
                         {"noise", randomBytes(64 * 1024, 7)},
                         {"the same file again", file}};
        for (const auto& next : followers) {
            SCOPED_TRACE(next.name);
            const Bytes card = joined(file, next.after);
            MemorySource src(card);
            const FileEnd end = f.findEnd(src, src.size());
            EXPECT_EQ(end.length, static_cast<std::int64_t>(file.size()));
            EXPECT_EQ(end.partial, m.fragmented);
        }

        const Bytes card = joined(file, jpeg);
        MemorySource src(card);
        const FileCheck c = f.check(src, static_cast<std::int64_t>(file.size()), decoders());
        EXPECT_TRUE(c.ok) << c.why;
        EXPECT_EQ(c.extension, m.extension);
        EXPECT_EQ(c.partial, m.fragmented);
        if (m.video) {
            // The first frame, for the grid and the preview; none from fragments, whose samples
            // are not known to be the file's.
            if (m.fragmented) {
                EXPECT_EQ(c.picture, nullptr);
            } else {
                ASSERT_NE(c.picture, nullptr);
                EXPECT_EQ(c.picture->width, m.width);
                EXPECT_EQ(c.picture->height, m.height);
                EXPECT_EQ(c.picture->rgb.size(),
                          static_cast<std::size_t>(c.picture->pixelWidth) * c.picture->pixelHeight * 3);
            }
            EXPECT_EQ(c.width, m.width);
            EXPECT_EQ(c.height, m.height);
            EXPECT_NEAR(c.durationSeconds, m.seconds, 0.3);
        } else {
            ASSERT_NE(c.picture, nullptr);
            EXPECT_EQ(c.width, photo_.width);
            EXPECT_EQ(c.height, photo_.height);
            EXPECT_EQ(c.picture->width, photo_.width);
            EXPECT_LE(std::max(c.picture->pixelWidth, c.picture->pixelHeight), 1024);
            EXPECT_EQ(c.picture->rgb.size(),
                      static_cast<std::size_t>(c.picture->pixelWidth) * c.picture->pixelHeight * 3);
        }
    }
}

std::array<double, 3> meanColour(const Picture& p) {
    std::array<double, 3> sum{};
    for (std::size_t k = 0; k + 2 < p.rgb.size(); k += 3)
        for (int c = 0; c < 3; ++c) sum[c] += p.rgb[k + c];
    const double n = std::max<std::size_t>(1, p.rgb.size() / 3);
    for (double& v : sum) v /= n;
    return sum;
}

// The preview copy is reduced to the side asked for, keeps the image's own size, and shows the
// photo: its mean colour is the JPEG's (a swapped channel or a wrong row stride would not be).
TEST_F(PhoneMediaFiles, HeifPreviewIsReducedAndShowsThePhoto) {
    const Bytes jpeg = fixtures::readFileBytes(photo_.path);
    const std::shared_ptr<const Picture> reference = decoders().decodeJpeg(jpeg.data(), jpeg.size());
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(reference->width, photo_.width);
    int decoded = 0;
    for (const fixtures::PhoneMedia& m : media_) {
        if (m.video) continue;
        SCOPED_TRACE(m.name);
        const Bytes file = fixtures::readFileBytes(m.path);
        const std::shared_ptr<const Picture> p = platform::decodeHeifPicture(file.data(), file.size(), 200);
        ASSERT_NE(p, nullptr);
        ++decoded;
        EXPECT_EQ(p->width, photo_.width);
        EXPECT_EQ(p->height, photo_.height);
        EXPECT_LE(std::max(p->pixelWidth, p->pixelHeight), 200);
        EXPECT_GE(std::max(p->pixelWidth, p->pixelHeight), 100);
        EXPECT_EQ(p->rgb.size(), static_cast<std::size_t>(p->pixelWidth) * p->pixelHeight * 3);
        const auto want = meanColour(*reference), got = meanColour(*p);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 6.0) << "channel " << c;
    }
    if (decoded == 0) GTEST_SKIP() << "no HEIC or AVIF was made";
}

// A file the card cut short: what is there is saved, named partial, and does not count.
TEST_F(PhoneMediaFiles, CutFilesArePartialAndDoNotCount) {
    for (const fixtures::PhoneMedia& m : media_) {
        if (m.fragmented) continue;
        SCOPED_TRACE(m.name);
        const Bytes whole = fixtures::readFileBytes(m.path);
        const std::size_t cut = whole.size() * 2 / 3 + 5;  // mid-box, mid-packet
        const Bytes file(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::vector<const Format*> found = recognisersOf(file);
        ASSERT_EQ(found.size(), 1u);
        MemorySource src(file);
        const FileEnd end = found[0]->findEnd(src, src.size());
        EXPECT_TRUE(end.partial);
        if (m.extension == "MTS") {
            EXPECT_EQ(end.length, static_cast<std::int64_t>(cut / 192 * 192));
            continue;  // its packets up to the cut are a playable stream
        }
        EXPECT_EQ(end.length, static_cast<std::int64_t>(cut));
        const FileCheck c = found[0]->check(src, end.length, decoders());
        EXPECT_FALSE(c.ok);
        EXPECT_FALSE(c.why.empty());
        // Handed straight to libheif, the cut bytes give no picture and no crash.
        if (!m.video) {
            EXPECT_EQ(decoders().decodeHeif(file.data(), file.size()), nullptr);
        }
    }
}

// A video whose clusters lay apart on the card: another file's bytes stand where some of its
// samples should be (its index whole and every offset inside it), or its index, after the samples,
// is gone. Either way it is kept, as found, and named partial; never passed off as whole.
TEST_F(PhoneMediaFiles, AVideoWithOtherFilesBytesInItIsPartial) {
    const Bytes jpeg = fixtures::readFileBytes(photo_.path);
    int tried = 0;
    for (const fixtures::PhoneMedia& m : media_) {
        if (!m.video || m.fragmented || m.extension == "MTS") continue;
        SCOPED_TRACE(m.name);
        Bytes file = fixtures::readFileBytes(m.path);
        MemorySource whole(file);
        const Format& f = *recognisersOf(file).at(0);
        const FileCheck sound = f.check(whole, whole.size(), decoders());
        ASSERT_TRUE(sound.ok);
        ASSERT_FALSE(sound.partial) << sound.why;
        // The samples are the bytes between the index and the end, or before the index: a stretch of
        // the file's middle, a cluster's worth, holds the photo instead.
        const std::size_t moov = [&] {
            for (std::size_t i = 4; i + 4 <= file.size(); ++i)
                if (std::memcmp(&file[i], "moov", 4) == 0) return i - 4;
            return file.size();
        }();
        const bool indexFirst = moov < file.size() / 2;
        const std::size_t from = indexFirst ? file.size() / 2 : moov / 3;
        const std::size_t n = std::min<std::size_t>({32768, jpeg.size(), file.size() - from});
        Bytes overwritten = file;
        std::copy_n(jpeg.begin(), n, overwritten.begin() + static_cast<std::ptrdiff_t>(from));
        MemorySource other(overwritten);
        const FileCheck c = f.check(other, other.size(), decoders());
        EXPECT_TRUE(c.ok) << c.why;
        EXPECT_TRUE(c.partial) << "samples overwritten";
        if (!indexFirst) {
            // The index itself overwritten: the samples before it are what there is.
            Bytes noIndex = file;
            std::copy_n(jpeg.begin(), std::min(jpeg.size(), file.size() - moov),
                        noIndex.begin() + static_cast<std::ptrdiff_t>(moov));
            MemorySource lost(noIndex);
            const FileEnd end = f.findEnd(lost, lost.size());
            EXPECT_EQ(end.length, static_cast<std::int64_t>(moov));
            EXPECT_TRUE(end.partial);
            const FileCheck d = f.check(lost, end.length, decoders());
            EXPECT_TRUE(d.ok) << d.why;
            EXPECT_TRUE(d.partial);
        }
        ++tried;
    }
    EXPECT_GE(tried, 2);
}

// The card as the scan sees it: bytes from a file's first byte to the card's end.
class CardFrom final : public ByteSource {
public:
    CardFrom(const Bytes& card, std::size_t at) : card_(card), at_(at) {}
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override {
        if (offset < 0 || offset >= size()) return 0;
        n = std::min(n, static_cast<std::size_t>(size() - offset));
        std::copy_n(card_.begin() + static_cast<std::ptrdiff_t>(at_ + static_cast<std::size_t>(offset)), n,
                    out);
        return n;
    }
    std::int64_t size() const override { return static_cast<std::int64_t>(card_.size() - at_); }

private:
    const Bytes& card_;
    std::size_t at_;
};

// Every file laid on a card in cluster order, a photo between each two: a walk over the cluster
// starts, skipping what it finds as the scan does, finds each file once, whole, and nothing else.
TEST_F(PhoneMediaFiles, ACardOfThemGivesEachFileOnce) {
    constexpr std::size_t kCluster = 4096;
    const Bytes jpeg = fixtures::readFileBytes(photo_.path);
    Bytes card(kCluster * 4, 0);
    std::vector<std::pair<std::size_t, const fixtures::PhoneMedia*>> placed;
    for (const fixtures::PhoneMedia& m : media_) {
        placed.emplace_back(card.size(), &m);
        for (const Bytes& file : {fixtures::readFileBytes(m.path), jpeg}) {
            card.insert(card.end(), file.begin(), file.end());
            card.resize((card.size() + kCluster - 1) / kCluster * kCluster, 0);
        }
    }
    card.resize(card.size() + kCluster * 4, 0);

    std::size_t next = 0;
    for (std::size_t at = 0; at + 512 <= card.size(); at += kCluster) {
        std::vector<const Format*> found;
        for (const Format* f : containerFormats())
            if (f->recognises(card.data() + at, kCluster)) found.push_back(f);
        if (found.empty()) continue;
        SCOPED_TRACE("at " + std::to_string(at));
        ASSERT_EQ(found.size(), 1u);
        ASSERT_LT(next, placed.size()) << found[0]->name() << " where no file begins";
        EXPECT_EQ(at, placed[next].first) << placed[next].second->name;
        CardFrom src(card, at);
        const FileEnd end = found[0]->findEnd(src, src.size());
        const Bytes file = fixtures::readFileBytes(placed[next].second->path);
        ASSERT_EQ(end.length, static_cast<std::int64_t>(file.size())) << placed[next].second->name;
        EXPECT_TRUE(std::equal(file.begin(), file.end(), card.begin() + static_cast<std::ptrdiff_t>(at)));
        EXPECT_EQ(found[0]->check(src, end.length, decoders()).extension, placed[next].second->extension);
        at += (static_cast<std::size_t>(end.length) + kCluster - 1) / kCluster * kCluster - kCluster;
        ++next;
    }
    EXPECT_EQ(next, placed.size());
}

// ---- boxes built by hand, for exact damage ----

Bytes u32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes u16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes tag(const char* t) {
    return Bytes(t, t + 4);
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes box(const char* type, std::initializer_list<Bytes> parts) {
    const Bytes body = cat(parts);
    return cat({u32(static_cast<std::uint32_t>(body.size() + 8)), tag(type), body});
}
// A box header alone, claiming size (32-bit) or, with size 1, the 64-bit large size.
Bytes header(std::uint32_t size, const char* type, std::uint64_t large = 0) {
    Bytes h = cat({u32(size), tag(type)});
    if (size == 1)
        h = cat({h, u32(static_cast<std::uint32_t>(large >> 32)), u32(static_cast<std::uint32_t>(large))});
    return h;
}
Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}
Bytes fullBox(std::uint8_t version = 0) {
    return {version, 0, 0, 0};
}

// ftyp isom, a moov with one 320x240 video track of three 100-byte samples in one chunk, the mdat.
// chunkShift moves the chunk's offset; samplesPerChunk is what stsc claims.
Bytes tinyVideo(std::int64_t chunkShift = 0, std::uint32_t samplesPerChunk = 3) {
    const Bytes ftyp = box("ftyp", {tag("isom"), u32(0x200), tag("isom"), tag("mp41")});
    auto moovWith = [&](std::uint32_t chunkAt) {
        const Bytes mvhd = box("mvhd", {fullBox(), u32(0), u32(0), u32(1000), u32(2500), zeros(80)});
        const Bytes tkhd =
            box("tkhd", {fullBox(), u32(0), u32(0), u32(1), u32(0), u32(2500), zeros(8), u16(0), u16(0),
                         u16(0), u16(0), zeros(36), u32(320u << 16), u32(240u << 16)});
        const Bytes hdlr = box("hdlr", {fullBox(), u32(0), tag("vide"), zeros(12), zeros(1)});
        const Bytes stbl =
            box("stbl", {box("stco", {fullBox(), u32(1), u32(chunkAt)}),
                         box("stsc", {fullBox(), u32(1), u32(1), u32(samplesPerChunk), u32(1)}),
                         box("stsz", {fullBox(), u32(0), u32(3), u32(100), u32(100), u32(100)})});
        return box("moov", {mvhd, box("trak", {tkhd, box("mdia", {hdlr, box("minf", {stbl})})})});
    };
    const std::size_t samplesAt = ftyp.size() + moovWith(0).size() + 8;
    return cat({ftyp, moovWith(static_cast<std::uint32_t>(static_cast<std::int64_t>(samplesAt) + chunkShift)),
                box("mdat", {randomBytes(300, 3)})});
}

// ftyp heic, a meta box whose primary item (640 x 480 by its ispe) is 200 bytes at the end of the
// mdat, moved by extentShift, and the mdat: 200 bytes, or a header alone claiming mdatBytes.
Bytes tinyHeif(std::int64_t extentShift = 0, std::uint64_t mdatBytes = 0) {
    const Bytes ftyp = box("ftyp", {tag("heic"), u32(0), tag("mif1"), tag("heic")});
    auto metaWith = [&](std::uint32_t at) {
        const Bytes iloc =
            box("iloc", {fullBox(0), {0x44, 0x00}, u16(1), u16(1), u16(0), u16(1), u32(at), u32(200)});
        const Bytes iprp = box("iprp", {box("ipco", {box("ispe", {fullBox(), u32(640), u32(480)})}),
                                        box("ipma", {fullBox(), u32(1), u16(1), {1, 0x81}})});
        return box("meta", {fullBox(), box("hdlr", {fullBox(), u32(0), tag("pict"), zeros(13)}),
                            box("pitm", {fullBox(), u16(1)}), iloc, iprp});
    };
    const std::int64_t dataAt = static_cast<std::int64_t>(ftyp.size() + metaWith(0).size() + 8);
    const std::int64_t itemAt =
        dataAt + (mdatBytes ? static_cast<std::int64_t>(mdatBytes) - 200 : 0) + extentShift;
    const Bytes meta = metaWith(static_cast<std::uint32_t>(itemAt));
    if (mdatBytes) return cat({ftyp, meta, header(static_cast<std::uint32_t>(mdatBytes + 8), "mdat")});
    return cat({ftyp, meta, box("mdat", {randomBytes(200, 5)})});
}

// A file of size bytes that begins with prefix and holds zeros after it, none of them stored.
class SparseSource final : public ByteSource {
public:
    SparseSource(Bytes prefix, std::int64_t size) : prefix_(std::move(prefix)), size_(size) {}
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override {
        if (offset < 0 || offset >= size_) return 0;
        n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), size_ - offset));
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t at = static_cast<std::uint64_t>(offset) + k;
            out[k] = at < prefix_.size() ? prefix_[at] : 0;
        }
        return n;
    }
    std::int64_t size() const override { return size_; }

private:
    Bytes prefix_;
    std::int64_t size_;
};

class CountingDecoders final : public ImageDecoders {
public:
    mutable int calls = 0;
    std::shared_ptr<const Picture> decodeJpeg(const std::uint8_t*, std::size_t) const override {
        return ++calls, nullptr;
    }
    std::shared_ptr<const Picture> decodeHeif(const std::uint8_t*, std::size_t) const override {
        return ++calls, nullptr;
    }
};

// Above the size the check reads whole, a HEIF is checked by its structure alone, its size from ispe.
TEST(IsoFormats, LargeHeifIsCheckedByItsStructure) {
    const std::uint64_t mdat = std::uint64_t{300} << 20;
    const Bytes head = tinyHeif(0, mdat);
    SparseSource src(head, static_cast<std::int64_t>(head.size() + mdat) + 4096);
    const FileEnd end = heifFormat().findEnd(src, src.size());
    EXPECT_EQ(end.length, static_cast<std::int64_t>(head.size() + mdat));
    EXPECT_FALSE(end.partial);
    const CountingDecoders none;
    const FileCheck c = heifFormat().check(src, end.length, none);
    EXPECT_TRUE(c.ok) << c.why;
    EXPECT_EQ(none.calls, 0);
    EXPECT_EQ(c.width, 640);
    EXPECT_EQ(c.height, 480);
    EXPECT_EQ(c.extension, "HEIC");
    // The same with its item past the file: not counted.
    const Bytes past = tinyHeif(4096, mdat);
    SparseSource cut(past, static_cast<std::int64_t>(past.size() + mdat));
    const FileEnd cutEnd = heifFormat().findEnd(cut, cut.size());
    EXPECT_TRUE(cutEnd.partial);
    EXPECT_FALSE(heifFormat().check(cut, cutEnd.length, none).ok);
}

TEST(IsoFormats, HandBuiltFilesEndOnTheirBoxes) {
    EXPECT_TRUE(isoVideoFormat().recognises(cat({tinyVideo(), zeros(512)}).data(), 512));
    EXPECT_TRUE(heifFormat().recognises(cat({tinyHeif(), zeros(512)}).data(), 512));
    const Bytes video = tinyVideo();
    const Bytes heif = tinyHeif();
    const std::size_t videoMdat = video.size() - 308;  // where its mdat header begins
    const std::int64_t n = static_cast<std::int64_t>(video.size());
    const struct Row {
        const char* name;
        const Format& format;
        Bytes bytes;
        std::int64_t length;
        bool partial;
        bool checks;
        std::string why;
    } rows[] = {
        {"sound video, zeros after", isoVideoFormat(), cat({video, zeros(4096)}), n, false, true, ""},
        {"a box of size 4 after it", isoVideoFormat(), cat({video, header(4, "free"), zeros(64)}), n, false,
         true, ""},
        {"a box of no known type after it", isoVideoFormat(), cat({video, box("abcd", {zeros(40)})}), n,
         false, true, ""},
        {"a 64-bit size below its header", isoVideoFormat(), cat({video, header(1, "free", 8), zeros(64)}), n,
         false, true, ""},
        {"a 64-bit size past 2^48", isoVideoFormat(), cat({video, header(1, "free", ~0ull), zeros(64)}), n,
         false, true, ""},
        {"a 64-bit size past the end", isoVideoFormat(),
         cat({video, header(1, "mdat", 1ull << 40), zeros(64)}), n + 16 + 64, true, true, ""},
        {"a box of size 0 (to the end)", isoVideoFormat(), cat({video, header(0, "free"), zeros(100)}),
         n + 108, true, true, ""},
        {"an mdat past the end", isoVideoFormat(),
         cat({Bytes(video.begin(), video.begin() + static_cast<std::ptrdiff_t>(videoMdat)),
              header(1000000, "mdat"), zeros(50)}),
         static_cast<std::int64_t>(videoMdat) + 58, true, false, "a sample lies outside the file"},
        {"a chunk offset outside the file", isoVideoFormat(), tinyVideo(1000), n, false, false,
         "a sample lies outside the file"},
        {"a chunk offset near 2^32", isoVideoFormat(), tinyVideo(-static_cast<std::int64_t>(n) - 1), n, false,
         false, "a sample lies outside the file"},
        {"more samples in a chunk than sizes", isoVideoFormat(), tinyVideo(0, 4), n, false, false,
         "more samples in chunks than in the size table"},
        {"a HEIF whose item is no image", heifFormat(), heif, static_cast<std::int64_t>(heif.size()), false,
         false, "the primary image does not decode"},
        {"an item extent past the boxes", heifFormat(), cat({tinyHeif(150), zeros(4096)}),
         static_cast<std::int64_t>(heif.size()), true, false, "the primary image lies outside the file"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MemorySource src(r.bytes);
        const FileEnd end = r.format.findEnd(src, src.size());
        EXPECT_EQ(end.length, r.length);
        EXPECT_EQ(end.partial, r.partial);
        const FileCheck c = r.format.check(src, end.length, decoders());
        EXPECT_EQ(c.ok, r.checks) << c.why;
        EXPECT_EQ(c.why, r.why);
    }
}

TEST(IsoFormats, WalksStayBoundedWhateverTheSizesClaim) {
    // 100,000 empty free boxes: the walk stops at its count, short of them all.
    Bytes many = tinyVideo();
    for (int i = 0; i < 100000; ++i) {
        const Bytes b = header(8, "free");
        many.insert(many.end(), b.begin(), b.end());
    }
    MemorySource src(many);
    const FileEnd end = isoVideoFormat().findEnd(src, src.size());
    EXPECT_TRUE(end.partial);
    EXPECT_LT(end.length, static_cast<std::int64_t>(many.size()));

    // A moov of nested boxes each claiming more than its parent holds, and one whose child runs
    // past it: the check fails and says why.
    const Bytes ftyp = box("ftyp", {tag("mp42"), u32(0), tag("mp42")});
    const Bytes badChild =
        cat({ftyp, box("moov", {header(5000, "trak"), zeros(40)}), box("mdat", {zeros(32)})});
    MemorySource bad(badChild);
    const FileCheck c = isoVideoFormat().check(bad, bad.size(), decoders());
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.why, "the moov box's children do not parse");

    // A limit below the file: never more than it.
    MemorySource whole(many);
    EXPECT_LE(isoVideoFormat().findEnd(whole, 100).length, 100);
    EXPECT_LE(heifFormat().findEnd(whole, 100).length, 100);
}

TEST(IsoFormats, WhatEachFormatRecognises) {
    auto head = [](Bytes b) {
        b.resize(std::max<std::size_t>(b.size(), 512), 0);
        return b;
    };
    const Bytes ftypCrx = box("ftyp", {tag("crx "), u32(1), tag("crx "), tag("isom"), tag("heic")});
    const Bytes ts = [] {
        Bytes b;
        for (int k = 0; k < 8; ++k)
            b = cat({b, u32(static_cast<std::uint32_t>(k * 1000)), {0x47, 0x1f, 0xff, 0x10}, zeros(184)});
        return b;
    }();
    const struct {
        const char* name;
        Bytes bytes;
        const char* format;  // "" none
    } rows[] = {
        {"HEIC", head(box("ftyp", {tag("heic"), u32(0), tag("mif1"), tag("heic")})), "HEIF"},
        {"AVIF by a compatible brand", head(box("ftyp", {tag("mif1"), u32(0), tag("avif")})), "HEIF"},
        {"Canon CR3: its own format, never a HEIF or a video", head(ftypCrx), "CR3"},
        {"MP4", head(box("ftyp", {tag("isom"), u32(0x200), tag("isom"), tag("mp41")})), "ISO video"},
        {"QuickTime", head(box("ftyp", {tag("qt  "), u32(0), tag("qt  ")})), "ISO video"},
        {"an unknown brand", head(box("ftyp", {tag("abcd"), u32(0), tag("abcd")})), ""},
        {"M4A audio", head(box("ftyp", {tag("M4A "), u32(0), tag("M4A "), tag("isom")})), ""},
        {"QuickTime wide then mdat", head(cat({header(8, "wide"), header(100000, "mdat")})), "ISO video"},
        {"QuickTime moov first", head(cat({header(2000, "moov"), header(108, "mvhd")})), "ISO video"},
        {"a bare mdat", head(header(100000, "mdat")), ""},
        {"192-byte packets", head(ts), "MPEG-TS"},
        {"188-byte packets", head([&] {
             Bytes b(512, 0);
             for (int k = 0; k < 3; ++k) b[k * 188] = 0x47;
             return b;
         }()),
         ""},
        {"a block of G", Bytes(512, 0x47), ""},
        {"a JPEG", head({0xff, 0xd8, 0xff, 0xe1, 0x00, 0x10, 'E', 'x', 'i', 'f'}), ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<const Format*> found = recognisersOf(r.bytes);
        if (*r.format == 0) {
            EXPECT_TRUE(found.empty());
        } else {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0]->name(), r.format);
        }
    }
}

TEST(IsoFormats, TransportStreamEndsWherePacketsStopAndNeedsItsTables) {
    // Null packets only: recognised, ending where they stop, but no program tables.
    Bytes nulls;
    for (int k = 0; k < 40; ++k)
        nulls = cat({nulls, u32(static_cast<std::uint32_t>(k)), {0x47, 0x1f, 0xff, 0x10}, zeros(184)});
    const struct {
        const char* name;
        Bytes bytes;
        std::int64_t length;
        bool partial;
    } rows[] = {
        {"then zeros", cat({nulls, zeros(1000)}), 40 * 192, false},
        {"then noise", cat({nulls, randomBytes(5000, 11)}), 40 * 192, false},
        {"cut mid-packet", cat({nulls, Bytes(nulls.begin(), nulls.begin() + 100)}), 40 * 192, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        MemorySource src(r.bytes);
        const FileEnd end = mpegTsFormat().findEnd(src, src.size());
        EXPECT_EQ(end.length, r.length);
        EXPECT_EQ(end.partial, r.partial);
        const FileCheck c = mpegTsFormat().check(src, end.length, decoders());
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.why, "no program association table");
    }
    MemorySource src(nulls);
    const FileEnd capped = mpegTsFormat().findEnd(src, 10 * 192 + 50);
    EXPECT_EQ(capped.length, 10 * 192);
    EXPECT_TRUE(capped.partial);
}

TEST(IsoFormats, HeifDecoderRefusesWhatIsNoImage) {
    const Bytes heif = tinyHeif();
    const Bytes noise = randomBytes(4096, 13);
    EXPECT_EQ(platform::decodeHeifPicture(heif.data(), heif.size()), nullptr);
    EXPECT_EQ(platform::decodeHeifPicture(noise.data(), noise.size()), nullptr);
    EXPECT_EQ(platform::decodeHeifPicture(nullptr, 0), nullptr);
}

}  // namespace
}  // namespace quarrix::formats
