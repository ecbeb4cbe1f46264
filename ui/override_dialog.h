// "Override block parameters": the widgets over OverrideModel. Made once by the main window and only
// hidden, so the vote's text and the last size pick stay on screen between openings.
#pragma once

#include <QDialog>
#include <memory>

#include "engine/host.h"
#include "engine/scan_state.h"
#include "override/override_model.h"
#include "override/override_view.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace quarrix::ui {

class OverrideDialog : public QDialog, public OverrideView {
    Q_OBJECT
public:
    OverrideDialog(ScanState& s, Host& host, QWidget* parent = nullptr);

    OverrideModel& model() { return *model_; }
    // Shows the dialog modally, centred on its parent; returns when OK or Cancel closed it.
    void run();
    // The same, with the vote started as the dialog opens, so that it opens filled in where no boot
    // record gave the geometry; Stop ends the vote.
    void runWithVote();

    // OverrideView.
    void fillSizeList(const std::vector<std::string>& entries) override;
    void fillBlockSizeList(const std::vector<std::string>& entries) override;
    void setMaxLabel(const std::string& t) override;
    void setCurrentLabel(const std::string& t) override;
    void setStartText(const std::string& t) override;
    void selectBlockSize(int entry) override;
    void setManualChecked(bool on) override;
    void setManualEnabled(bool on) override;
    void setProgressText(const std::string& t) override;
    void setVotesText(const std::string& t) override;
    void setOkCancelEnabled(bool on) override;
    void setVoteProgress(int percent) override;

    QComboBox* ComboUsrInputSize = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* Command1 = nullptr;
    QPushButton* Command2 = nullptr;
    QLabel* LblProgress = nullptr;
    QProgressBar* VoteProgress = nullptr;  // how far a vote has read; shown once one has run
    QCheckBox* Check1 = nullptr;
    QGroupBox* Frame3 = nullptr;
    QLineEdit* OverSS = nullptr;
    QLabel* lblmax = nullptr;
    QComboBox* ComboOverRide = nullptr;
    QPlainTextEdit* Text1 = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

    void reject() override;  // Esc is Cancel

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void okClicked();
    void cancelClicked();

    std::unique_ptr<OverrideModel> model_;
    bool autoVoting_ = false, cancelAfterVote_ = false;
    bool voting_ = false;  // a vote runs: OK and Cancel wait for it, Esc stops it
};

}  // namespace quarrix::ui
