// The " Entropy map " box: the map of the scan area, a column per stretch of blocks coloured by
// their entropy, with its legend. The engine draws into it through the main window's host.
#pragma once

#include <QGroupBox>

namespace quarrix::ui {

class EntropyMapView;

class EntropyMapPanel : public QGroupBox {
    Q_OBJECT
public:
    explicit EntropyMapPanel(QWidget* parent = nullptr);

    EntropyMapView* EntropyMap = nullptr;
};

}  // namespace quarrix::ui
