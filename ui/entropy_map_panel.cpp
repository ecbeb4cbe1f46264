#include "ui/entropy_map_panel.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/canvas_widgets.h"

namespace quarrix::ui {

EntropyMapPanel::EntropyMapPanel(QWidget* parent) : QGroupBox(" Entropy map ", parent) {
    auto* mg = new QVBoxLayout(this);
    EntropyMap = new EntropyMapView(this);
    EntropyMap->setObjectName("EntropyMap");
    mg->addWidget(EntropyMap);
    auto* legend = new QHBoxLayout;
    auto* Label6 = new QLabel("Entropy map", this);
    auto* Label13 = new QLabel("Lo", this);
    auto* Image1 = new ScaleView(this);
    auto* Label14 = new QLabel("Hi", this);
    auto* Shape1 = new QFrame(this);
    Shape1->setFixedSize(12, 12);
    Shape1->setStyleSheet("background-color: rgb(0, 192, 192); border: 1px solid rgb(90, 90, 90);");
    Shape1->setAccessibleName("Encrypted colour");
    auto* Label15 = new QLabel("Encrypted", this);
    legend->addWidget(Label6);
    legend->addStretch(1);
    legend->addWidget(Label13);
    legend->addWidget(Image1);
    legend->addWidget(Label14);
    legend->addSpacing(16);
    legend->addWidget(Shape1);
    legend->addWidget(Label15);
    mg->addLayout(legend);
}

}  // namespace quarrix::ui
