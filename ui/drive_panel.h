// The drive and the scan geometry found for it: the drive list with its refresh and open-image
// buttons, and the " Parameters (in sectors) " labels with the Override button. The main window
// fills the list and runs the drive change; this panel only lays them out.
#pragma once

#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace quarrix::ui {

class DrivePanel : public QWidget {
    Q_OBJECT
public:
    explicit DrivePanel(QWidget* parent = nullptr);

    // Widens the list to its longest entry (up to a limit; beyond it the entry's tool-tip and the
    // open list show it whole). Call after the entries change.
    void fitEntries();

    QComboBox* drvDrive = nullptr;
    QToolButton* Command3 = nullptr;
    QPushButton* CmdOpenImage = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QPushButton* Command1 = nullptr;
};

}  // namespace quarrix::ui
