// The start-up window: the program's name and version over a picture; a click on it ends the wait.
#pragma once

#include <QWidget>

namespace quarrix::ui {

class SplashWindow : public QWidget {
    Q_OBJECT
public:
    explicit SplashWindow(QWidget* parent = nullptr);
    QWidget* image() const { return image_; }

signals:
    void imageClicked();

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    QWidget* image_ = nullptr;
};

}  // namespace quarrix::ui
