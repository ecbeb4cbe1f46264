// The " Preview " box: the picture of the current file (or of the block under the scan), the Show
// previews switch, its dimensions, the block's first bytes and the repair and gap-carving lamps.
// The engine paints into it through the main window's host.
#pragma once

#include <QGroupBox>

class QCheckBox;
class QLabel;

namespace quarrix::ui {

class LampView;
class PreviewView;

class PreviewPanel : public QGroupBox {
    Q_OBJECT
public:
    explicit PreviewPanel(QWidget* parent = nullptr);

    PreviewView* Picture1 = nullptr;
    QCheckBox* ChkShow = nullptr;
    QLabel* LblDimensions = nullptr;
    QLabel* LblHex = nullptr;
    LampView* ShapeRepair = nullptr;
    LampView* ShapeDefrag = nullptr;
};

}  // namespace quarrix::ui
