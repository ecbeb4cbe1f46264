#include "override/override_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "disk/boot_record.h"
#include "override/vote.h"

namespace quarrix {

namespace {

constexpr int kSizeEntryCount = 12;  // 1 GB .. 2048 GB
constexpr std::int64_t kSectorsPerGb = 2097152;
constexpr std::int64_t kNoSizePicked = 3;
// Beyond this a start sector's byte offset no longer fits a signed 64-bit number.
constexpr Sector kLargestStartSector = std::numeric_limits<std::int64_t>::max() / kSectorSize;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

const std::vector<std::string>& OverrideModel::sizeEntries() {
    static const std::vector<std::string> entries = [] {
        std::vector<std::string> v;
        for (int i = 0; i < kSizeEntryCount; ++i) v.push_back(std::to_string(1 << i) + " GB");
        return v;
    }();
    return entries;
}

const std::vector<std::string>& OverrideModel::blockSizeEntries() {
    static const std::vector<std::string> entries = [] {
        std::vector<std::string> v;
        for (int i = 0; i < kVoteSizes; ++i) v.push_back(std::to_string(1 << i));
        return v;
    }();
    return entries;
}

std::int64_t OverrideModel::sectorsOfSizeEntry(int entry) {
    if (entry < 0 || entry >= kSizeEntryCount) return 0;
    return (std::int64_t{1} << entry) * kSectorsPerGb;
}

std::int64_t OverrideModel::sizeInGb(std::int64_t sectors) {
    return roundHalfEven(static_cast<double>(sectors) / static_cast<double>(kSectorsPerGb));
}

bool OverrideModel::parseStartSector(const std::string& text, Sector& out) {
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    if (b < e && text[b] == '+') ++b;

    const std::size_t intBegin = b;
    while (b < e && isDigit(text[b])) ++b;
    const std::size_t intEnd = b;
    std::size_t fracBegin = b, fracEnd = b;
    if (b < e && text[b] == '.') {
        fracBegin = ++b;
        while (b < e && isDigit(text[b])) ++b;
        fracEnd = b;
    }
    if (b != e || (intEnd == intBegin && fracEnd == fracBegin)) return false;

    std::int64_t whole = 0;
    if (intEnd > intBegin) {
        auto [ptr, ec] = std::from_chars(text.data() + intBegin, text.data() + intEnd, whole);
        if (ec != std::errc() || ptr != text.data() + intEnd) return false;
    }
    // Round the fraction exactly from its digits: nearest, a lone half to even.
    if (fracEnd > fracBegin) {
        const char first = text[fracBegin];
        bool restNonZero = false;
        for (std::size_t i = fracBegin + 1; i < fracEnd; ++i) restNonZero |= text[i] != '0';
        const bool up = first > '5' || (first == '5' && (restNonZero || whole % 2 != 0));
        if (up) {
            if (whole == std::numeric_limits<std::int64_t>::max()) return false;
            ++whole;
        }
    }
    if (whole > kLargestStartSector) return false;
    out = whole;
    return true;
}

std::int64_t OverrideModel::roundedWhole(std::int64_t fixed) {
    std::int64_t q = fixed / kFixedOne;
    const std::int64_t r = fixed % kFixedOne;
    const std::int64_t half = kFixedOne / 2;
    if (r > half || (r == half && q % 2 != 0)) ++q;
    if (r < -half || (r == -half && q % 2 != 0)) --q;
    return q;
}

void OverrideModel::firstLoad() {
    loaded_ = true;
    view_.fillSizeList(sizeEntries());
    view_.fillBlockSizeList(blockSizeEntries());
    s_.userAreaSectors = kNoSizePicked;
    view_.setMaxLabel("max: " + std::to_string(s_.scanArea));
}

void OverrideModel::onShow() {
    if (!loaded_) firstLoad();
    view_.setStartText(std::to_string(s_.startSector));
    view_.selectBlockSize(blockSizeEntryFor(s_.sectorsPerBlock));
    view_.setManualChecked(false);
    view_.setManualEnabled(false);
}

void OverrideModel::pickSize(int entry) {
    const std::int64_t sectors = sectorsOfSizeEntry(entry);
    if (sectors == 0) return;
    // Only the dialog shows the pick; the window's scan area changes on OK, and Cancel leaves it as
    // it was, so a size past the card's end never reaches the window unasked.
    s_.userAreaSectors = sectors;
    view_.setMaxLabel("max: " + std::to_string(sectors));
    view_.setCurrentLabel("Currently " + disk::sizeFigure(sectors) + ".");
}

void OverrideModel::setManual(bool checked) {
    view_.setManualEnabled(checked);
}

bool OverrideModel::ok(const std::string& startText, int blockSizeEntry) {
    if (s_.voteRunning) return false;
    Sector start = 0;
    if (!parseStartSector(startText, start)) {
        host_.message(OverrideTexts::badStart, Icon::Exclamation);
        return false;
    }
    if (blockSizeEntry < 0 || blockSizeEntry >= kVoteSizes) {
        host_.message(OverrideTexts::noBlockSize, Icon::Exclamation);
        return false;
    }
    const std::int32_t perBlock = std::int32_t{1} << blockSizeEntry;
    const std::int64_t area = s_.userAreaSectors != kNoSizePicked ? s_.userAreaSectors : s_.scanArea;
    // Formed in floating point so that the fraction survives into the fixed-point count.
    const double blocks = (static_cast<double>(area) - static_cast<double>(start)) / perBlock;
    if (!(std::fabs(blocks) * static_cast<double>(kFixedOne) < 9.2e18)) {
        host_.message(OverrideTexts::countTooLarge, Icon::Exclamation);
        return false;
    }

    s_.startSector = start;
    host_.setStartLabel("start: " + std::to_string(s_.startSector));
    s_.sectorsPerBlock = perBlock;
    if (s_.userAreaSectors != kNoSizePicked) {
        s_.scanArea = s_.userAreaSectors;
        showScanArea();
    }
    s_.blockCount = toFixed(blocks);
    host_.setBlockSizeLabel("blocksize: " + std::to_string(s_.sectorsPerBlock));
    host_.setBlocksLabel("blocks: " + std::to_string(roundedWhole(s_.blockCount)));
    // The free-space map belongs to the geometry the volume gave; it no longer matches this grid.
    host_.setFreeSpaceAvailable(false);
    return true;
}

bool OverrideModel::cancel() {
    if (s_.voteRunning) return false;
    s_.startSector = s_.savedStartSector;
    s_.sectorsPerBlock = s_.savedSectorsPerBlock;
    s_.scanArea = s_.savedScanArea;
    host_.setStartLabel("start: " + std::to_string(s_.startSector));
    host_.setBlockSizeLabel("blocksize: " + std::to_string(s_.sectorsPerBlock));
    // The dialog's own size labels go back too, so a size picked and cancelled is not shown
    // as current at the next opening.
    view_.setMaxLabel("max: " + std::to_string(s_.scanArea));
    showScanArea();
    return true;
}

bool OverrideModel::vote() {
    return getblocksize(s_, host_, view_);
}

void OverrideModel::stop() {
    stopVote(s_);
}

bool OverrideModel::proposeVotedGeometry() {
    if (s_.voteRunning || !s_.driveHandle.valid()) return false;
    const auto held = static_cast<Sector>(s_.driveHandle.volume()->size() / kSectorSize);
    if (s_.scanArea <= 0) {
        s_.scanArea = held;
        view_.setMaxLabel("max: " + std::to_string(s_.scanArea));
        showScanArea();
    }
    view_.setOkCancelEnabled(false);
    const RangeVote vote = voteOverRange(s_, host_, 0, std::min(s_.scanArea, held), &view_);
    view_.setOkCancelEnabled(true);
    if (vote.stopped) {
        view_.setProgressText("Stopped: set the values by hand, or press \"" +
                              std::string(OverrideTexts::voteButton) + "\".");
        return false;
    }
    const VotedGeometry g = votedGeometry(vote, 0);
    s_.startSector = g.startSector;
    s_.sectorsPerBlock = g.sectorsPerBlock;
    view_.setStartText(std::to_string(g.startSector));
    view_.selectBlockSize(blockSizeEntryFor(g.sectorsPerBlock));
    view_.setVotesText(votesText(vote.counts));
    view_.setProgressText("No boot record gives the geometry. Proposed: " + votedGeometryText(g) +
                          ". Click OK to accept values.");
    return true;
}

void OverrideModel::showScanArea() {
    const std::string size = disk::sizeFigure(s_.scanArea);
    host_.setScanAreaLabel("scanarea: " + std::to_string(s_.scanArea), size);
    view_.setCurrentLabel("Currently " + size + ".");
}

}  // namespace quarrix
