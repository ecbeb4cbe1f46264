#include "platform/video_frame.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quarrix::platform {

namespace {

constexpr int kIoBytes = 64 * 1024;
// What the demuxer may read to learn the streams (an MPEG-TS names its codecs only in its packets).
constexpr std::int64_t kProbeBytes = 2 << 20;
// Packets read for the first frame, and from the last key frame on: a camera's group of pictures is
// a second or two; a file that gives no frame within these does not decode.
constexpr int kMaxHeadPackets = 600;
constexpr int kMaxTailPackets = 2400;
// How far back from the end to look for the last key frame when the container has no index (MPEG-TS).
constexpr std::int64_t kTailWindow = 8 << 20;

struct Reader {
    formats::ByteSource* src;
    std::int64_t begin;  // the window's first byte in src
    std::int64_t end;    // one past its last
    std::int64_t pos;    // in the window
};

int readPacket(void* opaque, std::uint8_t* buf, int size) {
    auto* r = static_cast<Reader*>(opaque);
    const std::int64_t left = r->end - r->begin - r->pos;
    if (left <= 0) return AVERROR_EOF;
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size, left));
    const std::size_t got = r->src->read(r->begin + r->pos, buf, want);
    if (got == 0) return AVERROR_EOF;
    r->pos += static_cast<std::int64_t>(got);
    return static_cast<int>(got);
}

std::int64_t seekIn(void* opaque, std::int64_t offset, int whence) {
    auto* r = static_cast<Reader*>(opaque);
    const std::int64_t size = r->end - r->begin;
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return size;
    std::int64_t to = offset;
    if (whence == SEEK_CUR)
        to = r->pos + offset;
    else if (whence == SEEK_END)
        to = size + offset;
    else if (whence != SEEK_SET)
        return AVERROR(EINVAL);
    if (to < 0 || to > size) return AVERROR(EINVAL);
    r->pos = to;
    return to;
}

// A demuxer over a window of src, with its own I/O context; everything freed with it.
class Demuxer {
public:
    Demuxer(formats::ByteSource& src, std::int64_t begin, std::int64_t end,
            const AVInputFormat* format = nullptr)
        : reader_{&src, begin, end, 0} {
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBytes));
        if (!buffer) return;
        io_ = avio_alloc_context(buffer, kIoBytes, 0, &reader_, readPacket, nullptr, seekIn);
        if (!io_) {
            av_free(buffer);
            return;
        }
        fmt_ = avformat_alloc_context();
        if (!fmt_) return;
        fmt_->pb = io_;
        fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
        fmt_->probesize = kProbeBytes;
        fmt_->max_analyze_duration = 2 * AV_TIME_BASE;
        if (avformat_open_input(&fmt_, nullptr, format, nullptr) < 0) {
            fmt_ = nullptr;  // freed by avformat_open_input
            return;
        }
        // A QuickTime index names the codec and the frame size; learning the rest would decode the
        // first frames once more. A transport stream names nothing until its packets are read.
        if (std::strcmp(fmt_->iformat->name, "mpegts") == 0 && avformat_find_stream_info(fmt_, nullptr) < 0) {
            avformat_close_input(&fmt_);
            return;
        }
    }
    ~Demuxer() {
        if (fmt_) avformat_close_input(&fmt_);
        if (io_) {
            av_freep(&io_->buffer);
            avio_context_free(&io_);
        }
    }
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;
    AVFormatContext* get() const { return fmt_; }

private:
    Reader reader_;
    AVIOContext* io_ = nullptr;
    AVFormatContext* fmt_ = nullptr;
};

struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

Codec openDecoder(const AVStream* stream) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    Codec c(avcodec_alloc_context3(codec));
    if (!c || avcodec_parameters_to_context(c.get(), stream->codecpar) < 0) return nullptr;
    // The workers are the scan's threads already.
    c->thread_count = 1;
    if (avcodec_open2(c.get(), codec, nullptr) < 0) return nullptr;
    return c;
}

bool frameSound(const AVFrame* f) {
    return f->decode_error_flags == 0 && !(f->flags & AV_FRAME_FLAG_CORRUPT);
}

std::shared_ptr<const Picture> toPicture(const AVFrame* f, int maxSide) {
    if (maxSide <= 0 || f->width <= 0 || f->height <= 0) return nullptr;
    const double scale = std::min(1.0, static_cast<double>(maxSide) / std::max(f->width, f->height));
    const int w = std::max(1, static_cast<int>(f->width * scale)),
              h = std::max(1, static_cast<int>(f->height * scale));
    SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), w, h,
                                     AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) return nullptr;
    auto pic = std::make_shared<Picture>();
    pic->width = f->width;
    pic->height = f->height;
    pic->pixelWidth = w;
    pic->pixelHeight = h;
    // swscale writes whole SIMD words at a row's end: it scales into padded rows, copied out after.
    const int stride = FFALIGN(w * 3, 64);
    std::vector<std::uint8_t> padded(static_cast<std::size_t>(stride) * (h + 1));
    std::uint8_t* dst[4] = {padded.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {stride, 0, 0, 0};
    const int rows = sws_scale(sws, f->data, f->linesize, 0, f->height, dst, strides);
    sws_freeContext(sws);
    if (rows != h) return nullptr;
    pic->rgb.resize(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        std::memcpy(pic->rgb.data() + static_cast<std::size_t>(y) * w * 3,
                    padded.data() + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(w) * 3);
    return pic;
}

struct Decoded {
    std::int64_t firstPts = AV_NOPTS_VALUE;  // of the first packet sent
    int packets = 0;                         // of the video stream, sent
    int frames = 0;                          // came back
    bool errors = false;                     // a packet read or sent in error, or a frame came back damaged
    bool lastSound = false;
};

// Sends the video stream's packets from the first on, until onFrame, which sees every frame, says no
// more (or the end); then drains the decoder.
template <class OnFrame>
Decoded decodeRun(AVFormatContext* fmt, int stream, AVCodecContext* codec, int maxPackets, OnFrame onFrame) {
    Decoded d;
    Packet pkt(av_packet_alloc());
    Frame frame(av_frame_alloc());
    if (!pkt || !frame) {
        d.errors = true;
        return d;
    }
    auto receive = [&] {
        for (;;) {
            const int rc = avcodec_receive_frame(codec, frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) {
                d.errors = true;
                return true;
            }
            ++d.frames;
            d.lastSound = frameSound(frame.get());
            if (!d.lastSound) d.errors = true;
            const bool more = onFrame(frame.get());
            av_frame_unref(frame.get());
            if (!more) return false;
        }
    };
    bool more = true;
    for (int read = 0; more && d.packets < maxPackets && read < 4 * maxPackets; ++read) {
        const int rc = av_read_frame(fmt, pkt.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            d.errors = true;
            break;
        }
        if (pkt->stream_index == stream) {
            if (d.packets++ == 0) d.firstPts = pkt->pts;
            if (pkt->flags & AV_PKT_FLAG_CORRUPT) d.errors = true;
            if (avcodec_send_packet(codec, pkt.get()) < 0) d.errors = true;
            more = receive();
        }
        av_packet_unref(pkt.get());
    }
    if (more) {
        avcodec_send_packet(codec, nullptr);
        receive();
    }
    return d;
}

// From the next key frame to the end: whether the last packet's frame decodes, with every frame it
// may refer to. Frames no other refers to are passed over (but the last), and no frame is deblocked:
// the pixels are not looked at, and the references are all decoded, so an error shows the same.
bool lastFrameDecodes(AVFormatContext* fmt, int stream, AVCodecContext* codec, int maxPackets) {
    Packet pkt(av_packet_alloc()), held(av_packet_alloc());
    Frame frame(av_frame_alloc());
    if (!pkt || !held || !frame) return false;
    codec->skip_loop_filter = AVDISCARD_ALL;
    bool errors = false, keyed = false, haveHeld = false, lastOut = false;
    std::int64_t lastPts = AV_NOPTS_VALUE;
    int frames = 0;
    auto receive = [&] {
        for (;;) {
            const int rc = avcodec_receive_frame(codec, frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) {
                errors = true;
                return;
            }
            ++frames;
            if (!frameSound(frame.get())) errors = true;
            if (frame->pts == lastPts) lastOut = true;
            av_frame_unref(frame.get());
        }
    };
    // One packet held back: only at the end is it known to be the last.
    auto send = [&](AVPacket* p, bool last) {
        codec->skip_frame = last || (p->flags & AV_PKT_FLAG_KEY) ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
        if (last) lastPts = p->pts;
        if (p->flags & AV_PKT_FLAG_CORRUPT) errors = true;
        if (avcodec_send_packet(codec, p) < 0) errors = true;
        receive();
    };
    int packets = 0;
    for (int read = 0; packets < maxPackets && read < 4 * maxPackets; ++read) {
        const int rc = av_read_frame(fmt, pkt.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            errors = true;
            break;
        }
        // Before a key frame there is nothing a decoder can start from. (A damaged key frame is no
        // longer flagged as one: the parser found no picture in it.)
        if (pkt->stream_index == stream && !keyed && (pkt->flags & AV_PKT_FLAG_KEY)) keyed = true;
        if (pkt->stream_index == stream && keyed) {
            ++packets;
            if (haveHeld) {
                send(held.get(), false);
                av_packet_unref(held.get());
            }
            av_packet_move_ref(held.get(), pkt.get());
            haveHeld = true;
        }
        av_packet_unref(pkt.get());
    }
    if (!haveHeld) return false;
    send(held.get(), true);
    codec->skip_frame = AVDISCARD_DEFAULT;
    avcodec_send_packet(codec, nullptr);
    receive();
    return !errors && frames > 0 && (lastPts == AV_NOPTS_VALUE || lastOut);
}

double durationOf(const AVFormatContext* fmt, const AVStream* s) {
    if (s->duration > 0 && s->time_base.den > 0)
        return static_cast<double>(s->duration) * av_q2d(s->time_base);
    if (fmt->duration > 0) return static_cast<double>(fmt->duration) / AV_TIME_BASE;
    return 0.0;
}

struct Opened {
    int stream = -1;
    Codec codec;
};

Opened openVideo(AVFormatContext* fmt) {
    Opened o;
    o.stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (o.stream < 0) return o;
    const AVCodecParameters* p = fmt->streams[o.stream]->codecpar;
    if (std::int64_t{p->width} * p->height > kMaxVideoFramePixels) {
        o.stream = -1;
        return o;
    }
    o.codec = openDecoder(fmt->streams[o.stream]);
    if (!o.codec) o.stream = -1;
    return o;
}

// The containers cameras and phones record into: FFmpeg would take a photo for a one-frame video.
bool videoContainer(const AVFormatContext* fmt) {
    const std::string name = fmt->iformat->name;
    return name.find("mov") != std::string::npos || name == "mpegts";
}

// The decoder's own messages would land on the user's terminal for every damaged video found.
void quietLogs() {
    static const bool once = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)once;
}

}  // namespace

formats::DataCheck checkVideoFrames(formats::ByteSource& src, std::int64_t length, int maxSide) {
    quietLogs();
    formats::DataCheck out;
    length = std::min(length, src.size());
    if (length <= 0) return out;
    Demuxer demuxer(src, 0, length);
    AVFormatContext* fmt = demuxer.get();
    if (!fmt || !videoContainer(fmt)) return out;
    Opened v = openVideo(fmt);
    if (v.stream < 0) return out;
    AVStream* stream = fmt->streams[v.stream];
    out.checked = true;
    out.durationSeconds = durationOf(fmt, stream);
    out.width = stream->codecpar->width;
    out.height = stream->codecpar->height;

    // The first frame.
    // The first frame out must be the first key frame's: a decoder passes over a frame it cannot
    // decode and gives the next one it can.
    std::int64_t firstOut = AV_NOPTS_VALUE;
    const Decoded head = decodeRun(fmt, v.stream, v.codec.get(), kMaxHeadPackets, [&](const AVFrame* f) {
        firstOut = f->pts;
        if (frameSound(f)) out.picture = toPicture(f, maxSide);
        return false;
    });
    const bool firstIsFirst =
        head.firstPts == AV_NOPTS_VALUE || firstOut == AV_NOPTS_VALUE || firstOut == head.firstPts;
    if (head.frames == 0 || head.errors || !firstIsFirst) {
        out.why = head.packets == 0 ? "no video packet" : "the first frame does not decode";
        return out;
    }

    // From the last key frame to the end. A QuickTime file's index names it; a transport stream,
    // which has none, is opened again over its last bytes.
    bool tailSound = false;
    if (std::strcmp(fmt->iformat->name, "mpegts") != 0) {
        const int entries = avformat_index_get_entries_count(stream);
        std::int64_t lastKey = AV_NOPTS_VALUE;
        for (int i = entries - 1; i >= 0 && i >= entries - kMaxTailPackets; --i) {
            const AVIndexEntry* e = avformat_index_get_entry(stream, i);
            if (e && (e->flags & AVINDEX_KEYFRAME)) {
                lastKey = e->timestamp;
                break;
            }
        }
        avcodec_flush_buffers(v.codec.get());
        if (lastKey == AV_NOPTS_VALUE || av_seek_frame(fmt, v.stream, lastKey, AVSEEK_FLAG_BACKWARD) < 0) {
            out.why = "the last key frame cannot be reached";
            return out;
        }
        tailSound = lastFrameDecodes(fmt, v.stream, v.codec.get(), kMaxTailPackets);
    } else {
        // The last key frame's place, from the packets alone, then the frames from there on.
        const std::int64_t from = std::max<std::int64_t>(0, length - kTailWindow);
        Demuxer end(src, from, length, fmt->iformat);
        Opened e = end.get() ? openVideo(end.get()) : Opened{};
        if (e.stream < 0) {
            out.why = "the end of the video holds no video stream";
            return out;
        }
        std::int64_t lastKey = -1;
        Packet pkt(av_packet_alloc());
        for (int k = 0; pkt && k < kMaxTailPackets * 4 && av_read_frame(end.get(), pkt.get()) >= 0; ++k) {
            if (pkt->stream_index == e.stream && (pkt->flags & AV_PKT_FLAG_KEY) && pkt->pos >= 0)
                lastKey = pkt->pos;
            av_packet_unref(pkt.get());
        }
        if (lastKey < 0 || av_seek_frame(end.get(), e.stream, lastKey, AVSEEK_FLAG_BYTE) < 0) {
            out.why = "no key frame near the end";
            return out;
        }
        tailSound = lastFrameDecodes(end.get(), e.stream, e.codec.get(), kMaxTailPackets);
    }
    if (!tailSound) {
        out.why = "the last frame does not decode";
        return out;
    }
    out.whole = true;
    return out;
}

std::optional<VideoFrame> firstVideoFrame(const std::uint8_t* data, std::size_t size, int maxSide) {
    quietLogs();
    formats::MemorySource src(data, size);
    Demuxer demuxer(src, 0, static_cast<std::int64_t>(size));
    AVFormatContext* fmt = demuxer.get();
    if (!fmt) return std::nullopt;
    Opened v = openVideo(fmt);
    if (v.stream < 0) return std::nullopt;
    VideoFrame out;
    out.durationSeconds = durationOf(fmt, fmt->streams[v.stream]);
    decodeRun(fmt, v.stream, v.codec.get(), kMaxHeadPackets, [&](const AVFrame* f) {
        out.picture = toPicture(f, maxSide);
        return false;
    });
    if (!out.picture) return std::nullopt;
    return out;
}

}  // namespace quarrix::platform
