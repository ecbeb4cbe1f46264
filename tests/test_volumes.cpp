// The read-only volume back ends: POSIX files and devices, and the image layer for split raw sets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "disk/drive_io.h"
#include "platform/posix_volume.h"
#include "platform/source.h"
#include "platform/tsk_volume.h"
#include "tests/fixtures/card_builder.h"

namespace quarrix {
namespace {

using fixtures::TempDir;
using platform::ByteWindow;
using platform::ImageFormat;
using platform::PosixVolume;
using platform::TskImageVolume;

// Every byte differs from its neighbours and from the same place in the next sector, so a read at a
// wrong offset never matches by accident.
std::vector<std::uint8_t> patternBytes(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 512 * 13 + 1);
    return b;
}

std::vector<std::uint8_t> readAll(disk::Volume& v, std::uint64_t offset, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    int err = 0;
    const std::int64_t got = v.readAt(offset, out.data(), n, err);
    out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return out;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t n) {
    from = std::min(from, b.size());
    n = std::min(n, b.size() - from);
    return {b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

TEST(PosixVolume, DescriptorIsReadOnlyAndTheFileStaysUnchanged) {
    TempDir dir;
    const auto bytes = patternBytes(8192);
    ASSERT_TRUE(fixtures::writeFileBytes(dir.file("card.img"), bytes));
    std::string error;
    auto v = PosixVolume::open(dir.file("card.img"), error);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(::fcntl(v->descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
    const std::uint8_t junk[512] = {};
    errno = 0;
    EXPECT_EQ(::pwrite(v->descriptor(), junk, sizeof junk, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(::write(v->descriptor(), junk, sizeof junk), -1);
    EXPECT_EQ(fixtures::readFileBytes(dir.file("card.img")), bytes);
    EXPECT_FALSE(v->isBlockDevice());
}

TEST(PosixVolume, ReadsAtOffsetsWholeAndWindowed) {
    TempDir dir;
    const std::size_t fileSize = 64 * 1024 + 300;  // not a whole number of sectors
    const auto bytes = patternBytes(fileSize);
    ASSERT_TRUE(fixtures::writeFileBytes(dir.file("card.img"), bytes));
    struct Case {
        const char* what;
        ByteWindow window;
        std::uint64_t offset;
        std::size_t n;
        std::size_t expectBytes;
    };
    const std::uint64_t toEnd = ByteWindow::kToEnd;
    const std::vector<Case> cases = {
        {"first sector", {0, toEnd}, 0, 512, 512},
        {"odd offset across sectors", {0, toEnd}, 511, 1030, 1030},
        {"short at the end", {0, toEnd}, fileSize - 100, 512, 100},
        {"at the end", {0, toEnd}, fileSize, 512, 0},
        {"past the end", {0, toEnd}, fileSize + 4096, 512, 0},
        {"window start", {4096, 8192}, 0, 512, 512},
        {"inside window", {4096, 8192}, 1000, 2000, 2000},
        {"window end clips", {4096, 8192}, 8000, 512, 192},
        {"window at end", {4096, 8192}, 8192, 512, 0},
        {"window to end of file", {60000, toEnd}, fileSize - 60000 - 10, 512, 10},
    };
    // Through the page cache, and around it with aligned buffers (as a failing device is read).
    for (const bool direct : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (direct ? ", around the cache" : ""));
            std::string error;
            auto v = PosixVolume::open(dir.file("card.img"), error, c.window);
            ASSERT_TRUE(v) << error;
            // An image keeps the cache when it fails; a block device would not.
            v->preferDirectReads();
            EXPECT_FALSE(v->readsDirect());
            if (direct && !v->readDirect()) GTEST_SKIP() << "this file system refuses O_DIRECT";
            EXPECT_EQ(v->readsDirect(), direct);
            EXPECT_EQ(v->size(), c.window.length == toEnd ? fileSize - c.window.offset : c.window.length);
            EXPECT_EQ(v->sourceSize(), fileSize);
            const auto got = readAll(*v, c.offset, c.n);
            EXPECT_EQ(got.size(), c.expectBytes);
            EXPECT_EQ(got, slice(bytes, static_cast<std::size_t>(c.window.offset + c.offset), c.expectBytes));
        }
}

TEST(PosixVolume, RefusesWhatItCannotRead) {
    TempDir dir;
    ASSERT_TRUE(fixtures::writeFileBytes(dir.file("small.img"), patternBytes(4096)));
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    struct Case {
        std::string path;
        ByteWindow window;
        std::string expectInError;
    };
    const std::vector<Case> cases = {
        {dir.file("missing.img"), {}, std::strerror(ENOENT)},
        {dir.path(), {}, std::strerror(EISDIR)},
        {dir.file("pipe"), {}, "not a disk, partition or image file"},
        {dir.file("small.img"), {8192, ByteWindow::kToEnd}, "past the end"},
        {dir.file("small.img"), {1024, 4096}, "past the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(PosixVolume::open(c.path, error, c.window));
        EXPECT_NE(error.find(c.expectInError), std::string::npos) << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        // The front door gives the same refusals for whole sources.
        if (c.window.offset == 0) {
            error.clear();
            EXPECT_FALSE(platform::openSource(c.path, 0, error));
            EXPECT_NE(error.find(c.expectInError), std::string::npos) << error;
        }
    }
}

// An image that shrinks while open (a copy still being written, a cut-off download): the bytes that
// are gone read short, and the sector layer turns that into a failed read with a reason rather than
// a block of stale zeros.
TEST(PosixVolume, ImageTruncatedWhileOpenReadsShortAndFails) {
    TempDir dir;
    const auto bytes = patternBytes(16384);
    ASSERT_TRUE(fixtures::writeFileBytes(dir.file("card.img"), bytes));
    std::string error;
    auto v = PosixVolume::open(dir.file("card.img"), error);
    ASSERT_TRUE(v) << error;
    ASSERT_EQ(::truncate(dir.file("card.img").c_str(), 10000), 0);
    EXPECT_EQ(v->size(), 16384u);
    EXPECT_EQ(readAll(*v, 9728, 1024), slice(bytes, 9728, 272));

    disk::DriveHandle handle;
    handle.attach(std::move(v));
    std::vector<std::uint8_t> block(4096);
    handle.seekToSector(16);  // bytes 8192 to 12287, the last 2288 of them gone
    EXPECT_FALSE(handle.readSequential(block.data(), block.size()).ok);
    EXPECT_FALSE(handle.systemErrorText().empty());
    EXPECT_TRUE(handle.readAtSector(0, block.data(), block.size()));
    EXPECT_EQ(block, slice(bytes, 0, 4096));
}

// A sparse image's holes are told, in the window's own offsets, and a read of one still gives zeros.
// Stored: 64 KiB at 0, at 1 MiB and at the end of a 4 MiB file.
TEST(PosixVolume, TellsTheHolesOfASparseImage) {
    TempDir dir;
    constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kFile = 4 * kMiB;
    const std::string path = dir.file("sparse.img");
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, kFile), 0);
        const auto bytes = patternBytes(64 * kKiB);
        for (const std::uint64_t at : {std::uint64_t{0}, kMiB, kFile - 64 * kKiB})
            ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
                      static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    std::string error;
    if (PosixVolume::open(path, error)->holeFrom(0) == kFile)
        GTEST_SKIP() << "this file system keeps no holes";
    struct Case {
        const char* what;
        ByteWindow window;
        std::uint64_t offset, dataFrom, holeFrom;
    };
    const std::uint64_t toEnd = ByteWindow::kToEnd;
    const std::vector<Case> cases = {
        {"in the first stretch", {0, toEnd}, 100, 100, 64 * kKiB},
        {"in the first hole", {0, toEnd}, 64 * kKiB, kMiB, 64 * kKiB},
        {"in the middle stretch", {0, toEnd}, kMiB + 4 * kKiB, kMiB + 4 * kKiB, kMiB + 64 * kKiB},
        {"the last stretch runs to the end", {0, toEnd}, kFile - 4 * kKiB, kFile - 4 * kKiB, kFile},
        {"at the end", {0, toEnd}, kFile, kFile, kFile},
        {"window: a hole up to the middle stretch", {512 * kKiB, 2 * kMiB}, 0, 512 * kKiB, 0},
        {"window: the middle stretch", {512 * kKiB, 2 * kMiB}, 512 * kKiB, 512 * kKiB, 576 * kKiB},
        {"window: only a hole follows, up to its end",
         {512 * kKiB, 2 * kMiB},
         600 * kKiB,
         2 * kMiB,
         600 * kKiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto v = PosixVolume::open(path, error, c.window);
        ASSERT_TRUE(v) << error;
        EXPECT_EQ(v->dataFrom(c.offset), c.dataFrom);
        EXPECT_EQ(v->holeFrom(c.offset), c.holeFrom);
        const auto got = readAll(*v, c.offset, 512);
        if (c.dataFrom > c.offset) EXPECT_EQ(got, std::vector<std::uint8_t>(got.size(), 0));
    }
}

// A raw image split into segments reads as one volume, also across the seams between segments.
TEST(TskImageVolume, SplitRawSetReadsAsOneVolume) {
    TempDir dir;
    const std::size_t segment = 10240;
    const auto bytes = patternBytes(3 * segment - 123);
    for (int i = 0; i < 3; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "card.%03d", i + 1);
        ASSERT_TRUE(fixtures::writeFileBytes(dir.file(name), slice(bytes, i * segment, segment)));
    }
    std::string error;
    auto v = TskImageVolume::open(dir.file("card.001"), ImageFormat::SplitRaw, error);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(v->formatName(), "split raw");
    EXPECT_EQ(v->size(), bytes.size());
    struct Case {
        std::uint64_t offset;
        std::size_t n;
    };
    for (const Case& c : std::vector<Case>{
             {0, 512}, {10230, 40}, {9729, 11000}, {0, bytes.size()}, {bytes.size() - 5, 512}}) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(readAll(*v, c.offset, c.n), slice(bytes, c.offset, c.n));
    }

    auto w = TskImageVolume::open(dir.file("card.001"), ImageFormat::SplitRaw, error, ByteWindow{8192, 4096},
                                  "partition 1");
    ASSERT_TRUE(w) << error;
    EXPECT_EQ(w->size(), 4096u);
    EXPECT_EQ(readAll(*w, 0, 8192), slice(bytes, 8192, 4096));
    EXPECT_NE(w->describe().find("partition 1"), std::string::npos);
    EXPECT_FALSE(TskImageVolume::open(dir.file("card.001"), ImageFormat::SplitRaw, error,
                                      ByteWindow{8192, bytes.size()}));
    EXPECT_NE(error.find("past the end"), std::string::npos) << error;

    // The front door takes a split set through the image layer, and a lone .001 as a plain file.
    platform::SourceInfo info;
    ASSERT_TRUE(platform::inspectSource(dir.file("card.001"), info, error)) << error;
    EXPECT_EQ(info.format, "split raw");
    EXPECT_EQ(info.size, bytes.size());
    ASSERT_EQ(::unlink(dir.file("card.002").c_str()), 0);
    ASSERT_TRUE(platform::inspectSource(dir.file("card.001"), info, error)) << error;
    EXPECT_EQ(info.format, "raw");
    EXPECT_EQ(info.size, segment);
}

void putBE(std::uint8_t* p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// A fixed VHD: the disk's bytes followed by a 512-byte footer that names its size.
std::vector<std::uint8_t> fixedVhd(const std::vector<std::uint8_t>& disk) {
    std::vector<std::uint8_t> f(512, 0);
    std::memcpy(f.data(), "conectix", 8);
    putBE(&f[8], 2, 4);                   // features: reserved bit always set
    putBE(&f[12], 0x00010000, 4);         // format version 1.0
    putBE(&f[16], ~std::uint64_t{0}, 8);  // no dynamic header
    std::memcpy(&f[28], "qrx ", 4);
    putBE(&f[36], 0x5769326b, 4);  // "Wi2k"
    putBE(&f[40], disk.size(), 8);
    putBE(&f[48], disk.size(), 8);
    const std::uint64_t sectors = disk.size() / 512;
    putBE(&f[56], (sectors / (4 * 17)) << 16 | 4 << 8 | 17, 4);
    putBE(&f[60], 2, 4);  // fixed disk
    f[68] = 0x42;         // a unique id that is not all zeros
    std::uint32_t sum = 0;
    for (std::uint8_t b : f) sum += b;
    putBE(&f[64], ~sum, 4);
    std::vector<std::uint8_t> out(disk.size() + f.size());
    std::copy(disk.begin(), disk.end(), out.begin());
    std::copy(f.begin(), f.end(), out.begin() + static_cast<std::ptrdiff_t>(disk.size()));
    return out;
}

// A VHD is known by its footer and read through the image layer, so the footer is no part of the
// volume; the same bytes under another name read as a plain file.
TEST(TskImageVolume, FixedVhdIsReadWithoutItsFooter) {
    TempDir dir;
    const auto disk = patternBytes(1 << 20);
    ASSERT_TRUE(fixtures::writeFileBytes(dir.file("disk.vhd"), fixedVhd(disk)));
    platform::SourceInfo info;
    std::string error;
    ASSERT_TRUE(platform::inspectSource(dir.file("disk.vhd"), info, error)) << error;
    EXPECT_EQ(info.format, "VHD");
    EXPECT_EQ(info.size, disk.size());
    auto v = platform::openSource(dir.file("disk.vhd"), 0, error);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(readAll(*v, 0, disk.size() + 512), disk);
}

TEST(TskImageVolume, MissingImageIsRefusedWithTheLibrarysReason) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(TskImageVolume::open(dir.file("gone.E01"), ImageFormat::Ewf, error));
    EXPECT_NE(error.find(dir.file("gone.E01")), std::string::npos) << error;
    EXPECT_GT(error.size(), dir.file("gone.E01").size() + 2) << error;
}

}  // namespace
}  // namespace quarrix
