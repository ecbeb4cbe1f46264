#include "ui/preview_panel.h"

#include <QCheckBox>
#include <QColor>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>

#include "ui/canvas_widgets.h"

namespace quarrix::ui {

PreviewPanel::PreviewPanel(QWidget* parent) : QGroupBox(" Preview ", parent) {
    auto* prv = new QGridLayout(this);
    Picture1 = new PreviewView(this);
    Picture1->setObjectName("Picture1");
    Picture1->setToolTip("Double click to view list of virtual clusters");
    prv->addWidget(Picture1, 0, 0, 1, 4);
    prv->setRowStretch(0, 1);
    ChkShow = new QCheckBox("Show previews", this);
    ChkShow->setObjectName("ChkShow");
    ChkShow->setChecked(true);
    LblDimensions = new QLabel("Dimensions:", this);
    LblDimensions->setObjectName("LblDimensions");
    prv->addWidget(ChkShow, 1, 0);
    prv->addWidget(LblDimensions, 1, 1, 1, 3);
    LblHex = new QLabel(this);
    LblHex->setObjectName("LblHex");
    LblHex->setAccessibleName("First bytes of the block, in hexadecimal");
    LblHex->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    LblHex->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The bytes are words of their own: a narrow preview wraps them onto a second line instead of
    // asking for the width of all of them.
    LblHex->setWordWrap(true);
    prv->addWidget(LblHex, 2, 0, 1, 4);
    auto* lamps = new QHBoxLayout;
    ShapeRepair = new LampView(QColor(0, 64, 0), QColor(0, 255, 0), "Repairing", this);
    ShapeRepair->setObjectName("ShapeRepair");
    auto* Label11 = new QLabel("- Repairing", this);
    ShapeDefrag = new LampView(QColor(0, 0, 128), QColor(0, 255, 255), "Gap carving", this);
    ShapeDefrag->setObjectName("ShapeDefrag");
    auto* Label12 = new QLabel("- Gap carving", this);
    lamps->addWidget(ShapeRepair);
    lamps->addWidget(Label11);
    lamps->addSpacing(16);
    lamps->addWidget(ShapeDefrag);
    lamps->addWidget(Label12);
    lamps->addStretch(1);
    prv->addLayout(lamps, 3, 0, 1, 4);
    prv->setColumnStretch(3, 1);
}

}  // namespace quarrix::ui
