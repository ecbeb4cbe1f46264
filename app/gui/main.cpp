// quarrix: the desktop window. An optional argument names a card image or device to open at start.
//   quarrix [SOURCE]
//   quarrix --bench-scan SOURCE   scans SOURCE once from the window, prints the time and quits
#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QStringList>

#include <cstdio>

#include "ui/icons.h"
#include "ui/main_window.h"

namespace {

// The benchmark's run: the same Scan click a user makes, with message boxes answered on stderr.
int benchScan(quarrix::ui::MainWindow& window, const QString& source) {
    window.setMessageSink([](const QString& text, quarrix::Icon, const QString& detail) {
        std::fprintf(stderr, "%s%s%s\n", qPrintable(text), detail.isEmpty() ? "" : ": ", qPrintable(detail));
    });
    window.prepare(false);
    window.show();
    window.openAtStart(source);
    QElapsedTimer t;
    t.start();
    window.scanClicked();
    const double seconds = static_cast<double>(t.nsecsElapsed()) / 1e9;
    std::printf("gui scan: %.3f s, %d files\n", seconds, window.LstFiles->count());
    return window.LstFiles->count() > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quarrix");
    QApplication::setDesktopFileName("quarrix");
    QApplication::setWindowIcon(quarrix::ui::appIcon());
    quarrix::ui::useDotDecimalSeparator();

    QStringList args = QApplication::arguments();
    args.removeFirst();
    quarrix::ui::MainWindow window;
    if (args.size() == 2 && args[0] == "--bench-scan") return benchScan(window, args[1]);

    const QString source = args.isEmpty() ? QString() : args.first();
    // Tests and screenshots start without the splash's three seconds.
    const bool splash = qEnvironmentVariableIsEmpty("QUARRIX_NO_SPLASH");
    window.prepare(splash);
    // A first show would take two thirds of the screen at most; the window knows what it wants.
    window.resize(window.sizeHint());
    window.show();
    window.openAtStart(source);
    return QApplication::exec();
}
