// "Scan Settings": the entropy window, the size limits, deep scan and the carving switches. Made once
// by the main window and only hidden, so its controls keep their state for the whole run.
#pragma once

#include <QDialog>
#include <functional>

#include "engine/scan_state.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QScrollBar;
class QToolButton;

namespace quarrix::ui {

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    // allowed() is the busy guard: it shows the busy message and returns false while an action runs.
    SettingsDialog(ScanState& s, std::function<bool()> allowed, QWidget* parent = nullptr);

    QSize sizeHint() const override;

    // Start-up fills the two lists and selects their defaults.
    void fillLists();

    QString entropyLowText() const;
    QString entropyHighText() const;
    QString maxFileSizeEntry() const;
    bool deepScan() const;
    bool repair() const;
    bool skipCorrupt() const;
    bool ignoreEoi() const;
    bool reassemble() const;
    bool orphans() const;
    bool asFound() const;
    // The kinds ticked under "Look for" (FileKindBit).
    unsigned fileKinds() const;
    bool originalNames() const;

    // The entropy window in tenths, as its scroll bars hold it.
    static QString tenthsText(int tenths);

    QScrollBar* VScroll1 = nullptr;
    QScrollBar* VScroll2 = nullptr;
    QLineEdit* EntropyLo = nullptr;
    QLineEdit* EntropyHi = nullptr;
    QToolButton* CmdNtrpyReset = nullptr;
    QComboBox* Combo1 = nullptr;
    QComboBox* Combo2 = nullptr;
    QCheckBox* ChkDeep = nullptr;
    QCheckBox* ChkCache = nullptr;
    QCheckBox* ChkRepair = nullptr;
    QCheckBox* ChkSkipCorrupt = nullptr;
    QCheckBox* ChkDefrag = nullptr;
    QCheckBox* ChkIgnoreEOI = nullptr;
    QCheckBox* ChkReassemble = nullptr;
    QCheckBox* ChkOrphans = nullptr;
    QCheckBox* ChkAsFound = nullptr;
    QCheckBox* ChkJpeg = nullptr;
    QCheckBox* ChkRaw = nullptr;
    QCheckBox* ChkHeif = nullptr;
    QCheckBox* ChkVideo = nullptr;
    QCheckBox* ChkOriginalNames = nullptr;
    QPushButton* OKButton = nullptr;

private:
    void lowChanged(int v);
    void highChanged(int v);
    void resetWindow();
    void minResolutionChosen(int index);

    ScanState& s_;
    std::function<bool()> allowed_;
    QScrollArea* scroll_ = nullptr;
};

}  // namespace quarrix::ui
