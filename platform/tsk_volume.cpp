#include "platform/tsk_volume.h"

#include <tsk/libtsk.h>

#include <cerrno>
#include <cstring>

namespace quarrix::platform {

namespace {

std::string libraryErrorText() {
    const char* text = tsk_error_get();
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "the image cannot be read" : s;
}

}  // namespace

TskImageVolume::TskImageVolume(TSK_IMG_INFO* image, std::string path, std::string label, ByteWindow window)
    : image_(image),
      path_(std::move(path)),
      label_(std::move(label)),
      sourceSize_(static_cast<std::uint64_t>(image->size)),
      window_(window) {}

TskImageVolume::~TskImageVolume() {
    tsk_img_close(image_);
}

std::unique_ptr<TskImageVolume> TskImageVolume::open(const std::string& path, ImageFormat format,
                                                     std::string& error, ByteWindow window,
                                                     const std::string& label) {
    TSK_IMG_TYPE_ENUM type = TSK_IMG_TYPE_RAW;
    switch (format) {
        case ImageFormat::SplitRaw:
            type = TSK_IMG_TYPE_RAW;
            break;
        case ImageFormat::Ewf:
            type = TSK_IMG_TYPE_EWF_EWF;
            break;
        case ImageFormat::Aff:
            type = TSK_IMG_TYPE_AFF_AFF;
            break;
        case ImageFormat::Vmdk:
            type = TSK_IMG_TYPE_VMDK_VMDK;
            break;
        case ImageFormat::Vhd:
            type = TSK_IMG_TYPE_VHD_VHD;
            break;
    }
    tsk_error_reset();
    TSK_IMG_INFO* image = tsk_img_open_utf8_sing(path.c_str(), type, 0);
    if (!image) {
        error = path + ": " + libraryErrorText();
        tsk_error_reset();
        return nullptr;
    }
    std::string windowError;
    if (image->size < 0 || !fitWindow(window, static_cast<std::uint64_t>(image->size), windowError)) {
        tsk_img_close(image);
        error = path + ": " + (label.empty() ? std::string("the part asked for ") : label + " ") +
                (windowError.empty() ? std::string("has no size") : windowError);
        return nullptr;
    }
    return std::unique_ptr<TskImageVolume>(new TskImageVolume(image, path, label, window));
}

std::int64_t TskImageVolume::readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err) {
    if (offset >= window_.length) return 0;
    const std::uint64_t room = window_.length - offset;
    const std::size_t want = room < n ? static_cast<std::size_t>(room) : n;
    std::size_t done = 0;
    while (done < want) {
        tsk_error_reset();
        const ssize_t got = tsk_img_read(image_, static_cast<TSK_OFF_T>(window_.offset + offset + done),
                                         reinterpret_cast<char*>(buf + done), want - done);
        if (got < 0) {
            if (done > 0) break;
            lastReadError_ = libraryErrorText();
            tsk_error_reset();
            err = EIO;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

std::string TskImageVolume::errorText(int err) const {
    if (err == EIO && !lastReadError_.empty()) return lastReadError_;
    return std::strerror(err);
}

std::string TskImageVolume::describe() const {
    return label_.empty() ? path_ : path_ + ", " + label_;
}

std::string TskImageVolume::formatName() const {
    const TSK_IMG_TYPE_ENUM t = image_->itype;
    if (TSK_IMG_TYPE_ISRAW(t)) return image_->num_img > 1 ? "split raw" : "raw";
    if (TSK_IMG_TYPE_ISEWF(t)) return "E01";
    if (TSK_IMG_TYPE_ISAFF(t)) return "AFF";
    if (t == TSK_IMG_TYPE_VMDK_VMDK) return "VMDK";
    if (t == TSK_IMG_TYPE_VHD_VHD) return "VHD";
    const char* name = tsk_img_type_toname(t);
    return name ? name : "image";
}

}  // namespace quarrix::platform
