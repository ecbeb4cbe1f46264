// The override dialog without its widgets: every text and rule of "Override block parameters".
// The window puts widgets on top of it (through OverrideView); the command line drives it with
// OverrideFields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/host.h"
#include "engine/scan_state.h"
#include "override/override_view.h"

namespace quarrix {

// The dialog's fixed texts.
struct OverrideTexts {
    static constexpr const char* caption = "Override block parameters";
    static constexpr const char* intro =
        "You have the option to override parameters which are vital for achieving good results. Files start "
        "typically at cluster boundaries. Cluster boundaries are relative to the start of a volume's data "
        "area. So to find files Quarrix needs to know this cluster size (here referred to as blocksize) and "
        "the start of the data area (referred to as start sector). ";
    static constexpr const char* sizeTooltip = "Don't change unless needed. Pick smallest if card < 1 GB.";
    static constexpr const char* current = "Currently";
    static constexpr const char* sizeWarning =
        "Don\u00B4t change unless needed! Pick closest match but never too small or part of volume will not "
        "be "
        "scanned.";
    static constexpr const char* voteButton = "Help me determine values";
    static constexpr const char* stopButton = "Stop";
    static constexpr const char* manual = "Manual (not recommended)";
    static constexpr const char* startLabel = "Override start sector:";
    static constexpr const char* blockSizeLabel = "Override blocksize:";
    static constexpr const char* blockUnit = "x 512 bytes";
    static constexpr const char* ok = "OK";
    static constexpr const char* cancel = "Cancel";
    // Refusals of OK.
    static constexpr const char* badStart =
        "The start sector must be a number of sectors, 0 or more. Please correct it and press OK again.";
    static constexpr const char* noBlockSize = "Please select a block size and press OK again.";
    static constexpr const char* countTooLarge =
        "The block count for this start sector, block size and scan area is too large. Please check the "
        "values.";
};

class OverrideModel {
public:
    OverrideModel(ScanState& s, Host& host, OverrideView& view) : s_(s), host_(host), view_(view) {}

    // "1 GB" ... "2048 GB" and "1" ... "256".
    static const std::vector<std::string>& sizeEntries();
    static const std::vector<std::string>& blockSizeEntries();
    // Sectors of a size-list entry (N GB = N x 2,097,152 sectors); 0 for a position outside the list.
    static std::int64_t sectorsOfSizeEntry(int entry);
    // Scan area in GB, rounded (ties to even): sectors x 512 / 1024^3.
    static std::int64_t sizeInGb(std::int64_t sectors);
    // A start-sector text as a whole number of sectors (a fraction rounds to nearest, ties to
    // even); false for anything that is not a number of 0 or more that a byte offset can hold.
    static bool parseStartSector(const std::string& text, Sector& out);
    // A fixed-point count rounded to a whole number, ties to even.
    static std::int64_t roundedWhole(std::int64_t fixed);

    // Once, before the dialog is first shown: fills the lists, forgets a size pick, sets "max: ".
    // onShow() runs it when nobody has.
    void firstLoad();
    // Each time the dialog is shown.
    void onShow();
    // A click on an entry of the size list (its position).
    void pickSize(int entry);
    // A click on "Manual (not recommended)".
    void setManual(bool checked);
    // OK, with the start-sector box's text and the selected block-size entry (-1: none). False
    // when it refuses (a message has told why; the dialog stays open), true when the dialog closes.
    bool ok(const std::string& startText, int blockSizeEntry);
    // Cancel (and Esc). False while a vote runs, when the button is disabled.
    bool cancel();
    // "Help me determine values" and "Stop".
    bool vote();
    void stop();
    // Where no boot record gave the geometry: votes over the whole drive and fills the start sector
    // and the block size with what it gives (every sector from 0 when nothing votes), saying so in
    // the progress text; the scan area becomes the drive's size when it was 0. Stop leaves the
    // fields as they were; false then, or when a vote is already running.
    bool proposeVotedGeometry();

private:
    void showScanArea();
    ScanState& s_;
    Host& host_;
    OverrideView& view_;
    bool loaded_ = false;
};

}  // namespace quarrix
