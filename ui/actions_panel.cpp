#include "ui/actions_panel.h"

#include <QGridLayout>
#include <QPushButton>

#include "ui/canvas_widgets.h"

namespace quarrix::ui {

ActionsPanel::ActionsPanel(QWidget* parent) : QGroupBox(" Actions ", parent) {
    auto* ag = new QGridLayout(this);
    Step_3 = new QPushButton("Scan", this);
    Step_3->setObjectName("Step_3");
    Step_3->setToolTip("Scan the drive for photos (F5)");
    Command2 = new QPushButton("Cancel", this);
    Command2->setObjectName("Command2");
    Command2->setToolTip("Cancel the running action (Esc)");
    pbProgress = new ProgressBarView(this);
    pbProgress->setObjectName("pbProgress");
    ag->addWidget(Step_3, 0, 0);
    ag->addWidget(Command2, 0, 1);
    ag->addWidget(pbProgress, 1, 0, 1, 2);
}

}  // namespace quarrix::ui
