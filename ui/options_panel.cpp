#include "ui/options_panel.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

namespace quarrix::ui {

OptionsPanel::OptionsPanel(QWidget* parent) : QGroupBox(" Options ", parent) {
    auto* og = new QGridLayout(this);
    auto* Label16 = new QLabel(" Settings", this);
    Command4 = new QPushButton("Advanced settings", this);
    Command4->setObjectName("Command4");
    Command4->setToolTip("Entropy window, size limits, deep scan and the carving switches (Ctrl+,)");
    Label16->setBuddy(Command4);
    ChkAutoSave = new QCheckBox("Auto Save", this);
    ChkAutoSave->setObjectName("ChkAutoSave");
    ChkAutoSave->setToolTip("Automatically save files on the fly");
    ChkFreeSpace = new QCheckBox("Only free space", this);
    ChkFreeSpace->setObjectName("ChkFreeSpace");
    ChkFreeSpace->setToolTip("Search only free space (deleted files)");
    ChkFreeSpace->setEnabled(false);  // until a drive change finds a free-space map
    og->addWidget(Label16, 0, 0);
    og->addWidget(Command4, 0, 1);
    og->addWidget(ChkAutoSave, 1, 0, 1, 2);
    og->addWidget(ChkFreeSpace, 2, 0, 1, 2);
    og->setColumnStretch(2, 1);
}

}  // namespace quarrix::ui
