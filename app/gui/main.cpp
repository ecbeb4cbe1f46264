// quarrix: the desktop window. An optional argument names a card image or device to open at start.
//   quarrix [SOURCE]
//   quarrix --help | --version    prints and exits, without a display
//   quarrix --bench-scan SOURCE   scans SOURCE once from the window, prints the time and quits
#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QSettings>
#include <QStringList>
#include <cstdio>
#include <cstring>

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
    // Answered before the window's toolkit starts, so they work over ssh and in scripts.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "Usage: quarrix [SOURCE]\n"
                "Recovers photos from camera memory cards, disk images and drives.\n\n"
                "  SOURCE       a card image, disk image or device to open at start\n"
                "  --help       print this help and exit\n"
                "  --version    print the version and exit\n\n"
                "Without a display, quarrix-cli does the same work from the command line.\n");
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("quarrix %d.%d.%d\n", QUARRIX_VERSION_MAJOR, QUARRIX_VERSION_MINOR,
                        QUARRIX_VERSION_PATCH);
            return 0;
        }
        if (std::strcmp(argv[i], "--bench-scan") == 0) break;
        // Any other option, short or long, is refused here too: the toolkit would take "-v" for one
        // of its own and abort without a display instead of saying what is wrong.
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "quarrix: unknown option %s (see quarrix --help)\n", argv[i]);
            return 2;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quarrix");
    QApplication::setOrganizationName("Quarrix");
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
    // The folder last chosen, the window's geometry and the panes' widths, from the last run.
    window.setSettingsStore(std::make_shared<QSettings>());
    window.prepare(splash);
    // A first show would take two thirds of the screen at most; the window knows what it wants.
    if (!window.restoreLayout()) window.resize(window.sizeHint());
    window.show();
    window.openAtStart(source);
    return QApplication::exec();
}
