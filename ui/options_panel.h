// The " Options " box: the button to the advanced settings and the two switches a user changes most,
// Auto Save and Only free space. The main window opens the settings and reads the switches.
#pragma once

#include <QGroupBox>

class QCheckBox;
class QPushButton;

namespace quarrix::ui {

class OptionsPanel : public QGroupBox {
    Q_OBJECT
public:
    explicit OptionsPanel(QWidget* parent = nullptr);

    QPushButton* Command4 = nullptr;  // "Advanced settings"
    QCheckBox* ChkAutoSave = nullptr;
    QCheckBox* ChkFreeSpace = nullptr;
};

}  // namespace quarrix::ui
