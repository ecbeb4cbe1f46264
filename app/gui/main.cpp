// quarrix: the desktop window. An optional argument names a card image or device to open at start.
#include <QApplication>
#include <QStringList>

#include "ui/icons.h"
#include "ui/main_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quarrix");
    QApplication::setDesktopFileName("quarrix");
    QApplication::setWindowIcon(quarrix::ui::appIcon());
    quarrix::ui::useDotDecimalSeparator();

    const QStringList args = QApplication::arguments();
    const QString source = args.size() > 1 ? args.at(1) : QString();
    // Tests and screenshots start without the splash's three seconds.
    const bool splash = qEnvironmentVariableIsEmpty("QUARRIX_NO_SPLASH");

    quarrix::ui::MainWindow window;
    window.prepare(splash);
    window.show();
    window.openAtStart(source);
    return QApplication::exec();
}
