// The drive and the scan geometry found for it: the drive list with its refresh and open-image
// buttons, and the " Parameters (in sectors) " labels with the Override button. The main window
// fills the list and runs the drive change; this panel only lays them out.
#pragma once

#include <QComboBox>
#include <QWidget>

class QLabel;
class QPushButton;
class QToolButton;

namespace quarrix::ui {

// The drive list. An entry too long for the closed list loses the middle of its name, never its
// end, which tells the file system and the size; the open list and the tool-tip show it whole.
class DriveList : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    // The current entry as the closed list shows it.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent*) override;
};

class DrivePanel : public QWidget {
    Q_OBJECT
public:
    explicit DrivePanel(QWidget* parent = nullptr);

    // Widens the list to its longest entry (up to a limit; beyond it the entry's tool-tip and the
    // open list show it whole). Call after the entries change.
    void fitEntries();

    DriveList* drvDrive = nullptr;
    QToolButton* Command3 = nullptr;
    QPushButton* CmdOpenImage = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QPushButton* Command1 = nullptr;
};

}  // namespace quarrix::ui
