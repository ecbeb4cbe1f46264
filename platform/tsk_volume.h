// A forensic or virtual-disk image read through The Sleuth Kit's image layer: split raw (.001 …),
// E01, VMDK, VHD and AFF, as far as the installed library supports them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "disk/volume.h"
#include "platform/byte_window.h"

struct TSK_IMG_INFO;

namespace quarrix::platform {

// The container formats this program tells apart by their own bytes. The library is always told
// which one it opens: its own format detection tries back ends that open the file for writing.
enum class ImageFormat { SplitRaw, Ewf, Aff, Vmdk, Vhd };

class TskImageVolume final : public disk::Volume {
public:
    // Opens the image (its first segment names the set) as the given format and presents the window
    // of it. Null with error set when the library cannot open it or the window does not lie inside it.
    static std::unique_ptr<TskImageVolume> open(const std::string& path, ImageFormat format,
                                                std::string& error, ByteWindow window = {},
                                                const std::string& label = {});
    ~TskImageVolume() override;
    TskImageVolume(const TskImageVolume&) = delete;
    TskImageVolume& operator=(const TskImageVolume&) = delete;

    std::uint64_t size() const override { return window_.length; }
    std::int64_t readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err) override;
    // The library's own text for the last failed read, when there is one.
    std::string errorText(int err) const override;
    std::string describe() const override;

    // "split raw", "raw", "E01", "VMDK", "VHD" or "AFF".
    std::string formatName() const;
    std::uint64_t sourceSize() const { return sourceSize_; }
    std::uint64_t windowOffset() const { return window_.offset; }
    std::uint64_t offsetInSource() const override { return window_.offset; }

private:
    TskImageVolume(TSK_IMG_INFO* image, std::string path, std::string label, ByteWindow window);
    TSK_IMG_INFO* image_;
    std::string path_;
    std::string label_;
    std::uint64_t sourceSize_;
    ByteWindow window_;
    std::string lastReadError_;
};

}  // namespace quarrix::platform
