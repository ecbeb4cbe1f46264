// The " Actions " box: Scan, Cancel and the progress bar under them. The main window runs the scan
// and the cancel and feeds the bar.
#pragma once

#include <QGroupBox>

class QPushButton;

namespace quarrix::ui {

class ProgressBarView;

class ActionsPanel : public QGroupBox {
    Q_OBJECT
public:
    explicit ActionsPanel(QWidget* parent = nullptr);

    QPushButton* Step_3 = nullptr;    // "Scan"
    QPushButton* Command2 = nullptr;  // "Cancel"
    ProgressBarView* pbProgress = nullptr;
};

}  // namespace quarrix::ui
