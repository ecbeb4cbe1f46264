#include "ui/splash.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include "ui/icons.h"
#include "ui/version.h"

namespace quarrix::ui {

SplashWindow::SplashWindow(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("SPlash");
    const int w = 420, h = 240;
    setFixedSize(w, h);
    auto* Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setPixmap(splashPicture(w, h, devicePixelRatioF()));
    Image1->setGeometry(0, 0, w, h);
    Image1->installEventFilter(this);
    image_ = Image1;

    QFont big = font();
    big.setPointSize(24);
    big.setWeight(QFont::DemiBold);
    auto* shadow = new QLabel("Quarrix", this);
    shadow->setFont(big);
    shadow->setStyleSheet("color: rgb(128, 0, 0);");
    shadow->move(31, 41);
    shadow->adjustSize();
    auto* title = new QLabel("Quarrix", this);
    title->setObjectName("Label1");
    title->setFont(big);
    title->setStyleSheet("color: white;");
    title->move(30, 40);
    title->adjustSize();
    auto* LblVer = new QLabel(this);
    LblVer->setObjectName("LblVer");
    LblVer->setText(QStringLiteral("Version ") + versionText());
    LblVer->setStyleSheet("color: white;");
    LblVer->move(32, 40 + title->height() + 6);
    LblVer->adjustSize();
    // The texts let clicks through to the picture beneath.
    for (QLabel* l : {shadow, title, LblVer}) l->setAttribute(Qt::WA_TransparentForMouseEvents);

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect g = screen->availableGeometry();
        move(g.left() + (g.width() - w) / 2, g.top() + (g.height() - h) / 2);
    }
}

bool SplashWindow::eventFilter(QObject* o, QEvent* e) {
    if (o == image_ && e->type() == QEvent::MouseButtonPress) {
        emit imageClicked();
        return true;
    }
    return QWidget::eventFilter(o, e);
}

}  // namespace quarrix::ui
