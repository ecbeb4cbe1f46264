#include "ui/destination_panel.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "ui/icons.h"

namespace quarrix::ui {

DestinationPanel::DestinationPanel(QWidget* parent) : QGroupBox(" Destination ", parent) {
    auto* destL = new QGridLayout(this);
    CmdBrowse = new QToolButton(this);
    CmdBrowse->setObjectName("CmdBrowse");
    CmdBrowse->setIcon(browseIcon());
    CmdBrowse->setIconSize(QSize(22, 22));
    CmdBrowse->setToolTip("Select where you want to save recovered files");
    CmdBrowse->setAccessibleName("Select where you want to save recovered files");
    CmdBrowse->setAccessibleDescription("Ctrl+D");
    LblDestination = new QLabel(this);
    LblDestination->setObjectName("LblDestination");
    LblDestination->setMinimumWidth(120);
    LblDestination->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    CmdOpenFolder = new QPushButton("Open the destination folder", this);
    CmdOpenFolder->setObjectName("CmdOpenFolder");
    CmdOpenFolder->setFlat(true);
    CmdOpenFolder->setCursor(Qt::PointingHandCursor);
    CmdOpenFolder->setStyleSheet("color: #1a4fa0; text-decoration: underline; text-align: left;");
    CmdOpenFolder->hide();  // until a file has been saved there
    destL->addWidget(CmdBrowse, 0, 0);
    destL->addWidget(LblDestination, 0, 1);
    destL->addWidget(CmdOpenFolder, 1, 0, 1, 2, Qt::AlignLeft);
    destL->setColumnStretch(1, 1);
}

void DestinationPanel::showFolder(const QString& folder, bool offerFolder) {
    if (CmdOpenFolder->isVisibleTo(this) != offerFolder) CmdOpenFolder->setVisible(offerFolder);
    if (offerFolder) CmdOpenFolder->setToolTip(folder);
    const QString shown = folder.isEmpty() ? QString("(asked at the first save)") : folder;
    if (LblDestination->text() != shown) {
        LblDestination->setText(shown);
        LblDestination->setToolTip(folder);
    }
}

}  // namespace quarrix::ui
