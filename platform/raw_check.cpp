#include "platform/raw_check.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarrix::platform {

namespace {

// The file in memory, counting what the decoder asked for past its end once armed (during the
// unpack alone: identifying a camera probes fixed offsets that a small file need not hold).
class WatchedBuffer final : public LibRaw_buffer_datastream {
public:
    WatchedBuffer(const std::uint8_t* data, std::size_t size)
        : LibRaw_buffer_datastream(const_cast<std::uint8_t*>(data), size), size_(static_cast<INT64>(size)) {}

    int read(void* ptr, size_t sz, size_t nmemb) override {
        const INT64 at = tell();
        const int got = LibRaw_buffer_datastream::read(ptr, sz, nmemb);
        if (armed_ && got >= 0 && static_cast<size_t>(got) < nmemb)
            pastEnd_ += static_cast<INT64>(sz * nmemb) - std::max<INT64>(0, size_ - at);
        return got;
    }
    int get_char() override {
        const int c = LibRaw_buffer_datastream::get_char();
        if (armed_ && c < 0) ++pastEnd_;
        return c;
    }
    void arm() { armed_ = true; }
    INT64 pastEnd() const { return pastEnd_; }

private:
    INT64 size_;
    bool armed_ = false;
    INT64 pastEnd_ = 0;
};

// Some decoders read their data in blocks (Panasonic's in 16 KiB), the last block running past the
// data's end, which may be the file's: asking that much past the end is no sign of a file cut
// short. The decoders that read byte by byte stop in an input error at the end instead.
constexpr INT64 kReadAheadSlack = 64 * 1024;

// Bytes the unpacks under way hold, so that many workers on large RAW files at once stay within
// one budget.
class UnpackBudget {
public:
    void take(std::int64_t n) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return held_ == 0 || held_ + n <= kRawUnpackBudget; });
        held_ += n;
    }
    void give(std::int64_t n) {
        {
            std::lock_guard lock(m_);
            held_ -= n;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::int64_t held_ = 0;
};

UnpackBudget& budget() {
    static UnpackBudget b;
    return b;
}

class BudgetHold {
public:
    explicit BudgetHold(std::int64_t n) : n_(n) { budget().take(n_); }
    ~BudgetHold() { budget().give(n_); }
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;

private:
    std::int64_t n_;
};

// One decoder a thread: LibRaw's object is large, and a worker checks RAW after RAW. No callbacks:
// LibRaw's own print to stderr, and what went wrong is said here.
LibRaw& threadDecoder() {
    thread_local std::unique_ptr<LibRaw> raw =
        std::make_unique<LibRaw>(LIBRAW_OPIONS_NO_MEMERR_CALLBACK | LIBRAW_OPIONS_NO_DATAERR_CALLBACK);
    return *raw;
}

class Recycle {
public:
    explicit Recycle(LibRaw& r) : r_(r) {}
    ~Recycle() { r_.recycle(); }
    Recycle(const Recycle&) = delete;
    Recycle& operator=(const Recycle&) = delete;

private:
    LibRaw& r_;
};

}  // namespace

formats::DataCheck checkRawSensorData(const std::uint8_t* data, std::size_t size) {
    formats::DataCheck out;
    if (!data || size == 0) return out;
    LibRaw& raw = threadDecoder();
    Recycle recycle(raw);
    WatchedBuffer stream(data, size);
    if (raw.open_datastream(&stream) != LIBRAW_SUCCESS) return out;  // not a file it knows
    const libraw_image_sizes_t& s = raw.imgdata.sizes;
    const std::int64_t pixels = std::int64_t{s.raw_width} * s.raw_height;
    if (pixels <= 0 || pixels > kMaxRawPixels) return out;
    out.width = s.width;
    out.height = s.height;
    // Unpacked sensor data: two bytes a photosite, four colours at most for the non-Bayer layouts.
    const std::int64_t colours = raw.imgdata.idata.filters ? 1 : 4;
    BudgetHold hold(pixels * 2 * colours + static_cast<std::int64_t>(size) / 8);
    stream.arm();
    const int rc = raw.unpack();
    out.checked = true;
    if (rc == LIBRAW_FILE_UNSUPPORTED || rc == LIBRAW_NOT_IMPLEMENTED) {
        out.checked = false;  // a camera or compression this LibRaw has no decoder for
        return out;
    }
    // Reading from memory, an input error is the decoder reaching the end of the bytes.
    if (rc == LIBRAW_IO_ERROR) {
        out.why = "the sensor data runs past the file's end";
        return out;
    }
    if (rc != LIBRAW_SUCCESS) {
        out.why = std::string("the sensor data does not decode: ") + libraw_strerror(rc);
        return out;
    }
    if (stream.pastEnd() > kReadAheadSlack) {
        out.why = "the sensor data runs past the file's end";
        return out;
    }
    // The decoders go on over codes that make no sense, counting them: none in a camera's own file.
    if (raw.error_count() > 0) {
        out.why = "the sensor data does not decode: " + std::to_string(raw.error_count()) + " errors in it";
        return out;
    }
    out.whole = true;
    return out;
}

formats::DataCheck checkRawSensorData(formats::ByteSource& src, std::int64_t length, std::int64_t maxBytes) {
    length = std::min(length, src.size());
    if (length <= 0) return {};
    if (const std::uint8_t* in = src.contiguous())
        return checkRawSensorData(in, static_cast<std::size_t>(length));
    if (length > maxBytes) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (src.read(0, bytes.data(), bytes.size()) != bytes.size()) return {};
    return checkRawSensorData(bytes.data(), bytes.size());
}

}  // namespace quarrix::platform
