// The override dialog's own widgets, as the override model and the vote see them. The window
// implements it with widgets; OverrideFields keeps the latest value of each for a front end that
// has no widgets (the command line) and for tests.
#pragma once

#include <string>
#include <vector>

namespace quarrix {

class OverrideView {
public:
    virtual ~OverrideView() = default;

    // The size list and the block-size list, filled once at the first load.
    virtual void fillSizeList(const std::vector<std::string>& /*entries*/) {}
    virtual void fillBlockSizeList(const std::vector<std::string>& /*entries*/) {}
    virtual void setMaxLabel(const std::string&) {}      // "max: 67108864"
    virtual void setCurrentLabel(const std::string&) {}  // "Currently 32GB."
    virtual void setStartText(const std::string&) {}     // the start-sector box
    // Selects an entry of the block-size list by its position; -1 leaves none selected.
    virtual void selectBlockSize(int /*entry*/) {}
    virtual void setManualChecked(bool) {}  // "Manual (not recommended)"
    virtual void setManualEnabled(bool) {}  // the group of manual-entry fields
    virtual void setProgressText(const std::string&) {}
    virtual void setVotesText(const std::string&) {}
    virtual void setOkCancelEnabled(bool) {}
    // How far the vote has read through its area, 0 to 100.
    virtual void setVoteProgress(int /*percent*/) {}
};

// A view without widgets: it only remembers what it was last told.
class OverrideFields : public OverrideView {
public:
    std::vector<std::string> sizeEntries, blockSizeEntries;
    std::string maxLabel, currentLabel = "Currently", startText, progressText, votesText;
    int blockSizeEntry = -1;
    bool manualChecked = false, manualEnabled = false, okCancelEnabled = true;

    void fillSizeList(const std::vector<std::string>& e) override { sizeEntries = e; }
    void fillBlockSizeList(const std::vector<std::string>& e) override { blockSizeEntries = e; }
    void setMaxLabel(const std::string& t) override { maxLabel = t; }
    void setCurrentLabel(const std::string& t) override { currentLabel = t; }
    void setStartText(const std::string& t) override { startText = t; }
    void selectBlockSize(int entry) override { blockSizeEntry = entry; }
    void setManualChecked(bool on) override { manualChecked = on; }
    void setManualEnabled(bool on) override { manualEnabled = on; }
    void setProgressText(const std::string& t) override { progressText = t; }
    void setVotesText(const std::string& t) override { votesText = t; }
    void setOkCancelEnabled(bool on) override { okCancelEnabled = on; }
    void setVoteProgress(int percent) override { voteProgress = percent; }
    int voteProgress = -1;
};

}  // namespace quarrix
