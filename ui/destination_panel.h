// The " Destination " box: the folder button, the folder recovered files go to, and the link that
// opens that folder once something was saved there. The main window asks for the folder and
// decides when the link is offered; this panel shows it.
#pragma once

#include <QGroupBox>

class QLabel;
class QPushButton;
class QToolButton;

namespace quarrix::ui {

class DestinationPanel : public QGroupBox {
    Q_OBJECT
public:
    explicit DestinationPanel(QWidget* parent = nullptr);

    // Shows `folder` ("" while none was chosen yet) and, when offerFolder, the link to open it.
    // Touches only what changed, so that a call at every event point costs nothing.
    void showFolder(const QString& folder, bool offerFolder);

    QToolButton* CmdBrowse = nullptr;
    QLabel* LblDestination = nullptr;
    QPushButton* CmdOpenFolder = nullptr;
};

}  // namespace quarrix::ui
