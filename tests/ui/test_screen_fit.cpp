// Every window and dialog on the screens people have: a 1366 x 768 laptop at 100 % and a
// 1920 x 1080 screen at 150 % (once as the desktop scales whole windows, once as it enlarges only
// the fonts, as a desktop does that tells only its font resolution). Each must open within the screen, leave
// room for a panel and a title bar, and be able to shrink to fit it; the main window's preview and map take
// the room they are given, and the cluster list opens without pushing the window wider. The scale is fixed
// when the application starts, so the test runs itself once per screen.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/jpeg/data_walk.h"
#include "tests/ui/layout_check.h"
#include "tests/ui/ui_harness.h"
#include "ui/canvas_widgets.h"
#include "ui/file_panel.h"
#include "ui/override_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/splash.h"

using namespace quarrix;
using namespace quarrix::uitest;

namespace {

struct Screen {
    const char* name;
    int width, height;  // in the screen's own pixels
    const char* env;    // how the desktop scales
    const char* only;   // the checks that run on this screen; all when empty
};

constexpr Screen kScreens[] = {
    {"laptop-100", 1366, 768, "QT_SCALE_FACTOR=1", ""},
    {"fullhd-150", 1920, 1080, "QT_SCALE_FACTOR=1.5", ""},
    {"fullhd-150-fonts", 1920, 1080, "QT_ENABLE_HIGHDPI_SCALING=0 QT_FONT_DPI=144", ""},
    // The smallest rooms people scan in: about 910 x 430 and 960 x 460 of the application's pixels.
    {"laptop-150", 1366, 768, "QT_SCALE_FACTOR=1.5", "controlsStayInSightAndTheFilesGetTheRoom"},
    {"fullhd-200", 1920, 1080, "QT_SCALE_FACTOR=2", "controlsStayInSightAndTheFilesGetTheRoom"},
};

// Room a window has on the screen, in the application's pixels: a desktop panel and the window's
// title bar take some of the height.
QSize room() {
    const QRect g = QGuiApplication::primaryScreen()->geometry();
    return {g.width(), g.height() - 80};
}

QString sizeText(const QSize& s) {
    return QString("%1x%2").arg(s.width()).arg(s.height());
}

// Empty when w fits the room, both as it opens and at the least it can shrink to.
QString fitProblem(QWidget* w, const QString& what) {
    const QSize r = room();
    QString out;
    if (w->width() > r.width() || w->height() > r.height())
        out += what + " opens at " + sizeText(w->size()) + ", the screen has " + sizeText(r) + "\n";
    const QSize least = w->minimumSizeHint().expandedTo(w->minimumSize());
    if (least.width() > r.width() || least.height() > r.height())
        out += what + " cannot shrink below " + sizeText(least) + ", the screen has " + sizeText(r) + "\n";
    return out;
}

}  // namespace

class TestScreenFit : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    TestCard card_;
    QString cardPath() const { return QString::fromStdString(card_.path); }

private slots:
    void initTestCase() {
        ui::useDotDecimalSeparator();
        QVERIFY(dir_.isValid());
        card_ = TestCard::make(dir_.path().toStdString());
        if (!card_.error.empty()) QSKIP(card_.error.c_str());
        const QRect g = QGuiApplication::primaryScreen()->geometry();
        std::printf("screen %s: %dx%d application pixels\n",
                    qPrintable(qEnvironmentVariable("QUARRIX_FIT_SCREEN")), g.width(), g.height());
    }

    void mainWindowFitsAndGivesThePreviewItsRoom() {
        Harness h(cardPath());
        h.w->resize(h.w->sizeHint());
        QCoreApplication::processEvents();
        QString problems = fitProblem(h.w.get(), "main window");
        problems += layoutProblems(h.w.get()).join("\n");
        QVERIFY2(problems.isEmpty(), qPrintable(problems));

        // The files, the preview and the map grow with the window: the files and the preview share
        // nearly all of the extra width, and neither stays at its least.
        h.w->resize(h.w->minimumSizeHint());
        QCoreApplication::processEvents();
        const QSize smallPreview = h.w->Picture1->size();
        const int smallFiles = h.w->filePanel()->width();
        const int smallMap = h.w->EntropyMap->width();
        const int smallWindow = h.w->width();
        h.w->resize(room());
        QCoreApplication::processEvents();
        const int extra = h.w->width() - smallWindow;
        const int grown =
            h.w->Picture1->width() - smallPreview.width() + h.w->filePanel()->width() - smallFiles;
        QVERIFY2(h.w->Picture1->width() > smallPreview.width() + 40 &&
                     h.w->filePanel()->width() > smallFiles + 40 && grown + 20 >= extra &&
                     h.w->Picture1->height() > smallPreview.height(),
                 qPrintable(QString("window +%1: preview %2 -> %3, files %4 -> %5")
                                .arg(extra)
                                .arg(sizeText(smallPreview), sizeText(h.w->Picture1->size()))
                                .arg(smallFiles)
                                .arg(h.w->filePanel()->width())));
        QVERIFY(h.w->EntropyMap->width() > smallMap + 40);

        // A scan takes the map's width at its start, one column per screen pixel.
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(h.has("Scan complete!", Icon::Information));
        QCOMPARE(h.w->EntropyMap->columns(),
                 qRound(h.w->EntropyMap->width() * h.w->EntropyMap->devicePixelRatioF()));
    }

    // Scan, Cancel, the progress bar and Save stay in sight with nothing scrolled, before, during
    // and after a scan, at the size the window opens with and at the least it shrinks to; and the
    // files keep at least their least width.
    void controlsStayInSightAndTheFilesGetTheRoom() {
        Harness h(cardPath());
        QCoreApplication::processEvents();
        const QSize opening = h.w->sizeHint().boundedTo(room());
        for (const QSize size : {opening, h.w->minimumSizeHint()}) {
            h.w->resize(size);
            QCoreApplication::processEvents();
            QString problems;
            auto check = [&](const char* when) {
                QCoreApplication::processEvents();
                const QRect window = h.w->rect();
                const QSize r = room();
                if (h.w->width() > r.width() || h.w->height() > r.height())
                    problems += QString("%1: window %2 on a room of %3\n")
                                    .arg(when, sizeText(h.w->size()), sizeText(r));
                auto* scroll = h.w->findChild<QScrollArea*>("LeftColumnScroll");
                for (QWidget* c :
                     {static_cast<QWidget*>(h.w->Step_3), static_cast<QWidget*>(h.w->Command2),
                      static_cast<QWidget*>(h.w->pbProgress), static_cast<QWidget*>(h.w->CmdSave)}) {
                    const QRect at(c->mapTo(h.w.get(), QPoint(0, 0)), c->size());
                    if (!c->isVisible() || !window.contains(at) ||
                        c->height() < c->minimumSizeHint().height() || (scroll && scroll->isAncestorOf(c)))
                        problems += QString("%1: %2 at %3,%4 %5 is not in sight in a %6 window\n")
                                        .arg(when, c->objectName())
                                        .arg(at.x())
                                        .arg(at.y())
                                        .arg(sizeText(at.size()), sizeText(window.size()));
                }
                // The files never go below their least, whatever the screen.
                const int files = h.w->filePanel()->width();
                if (files < h.w->filePanel()->minimumSizeHint().width())
                    problems += QString("%1: the files have %2 of %3 pixels (left column %4, preview %5)\n")
                                    .arg(when)
                                    .arg(files)
                                    .arg(h.w->width())
                                    .arg(scroll ? scroll->width() : 0)
                                    .arg(h.w->splitter()->widget(2)->width());
            };
            check("before");
            atNextEventPoint([&] { check("during"); });
            QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
            QVERIFY(h.has("Scan complete!", Icon::Information));
            check("after");
            QVERIFY2(problems.isEmpty(), qPrintable(sizeText(size) + ":\n" + problems));
        }
    }

    void clusterListOpensWithoutWideningTheWindow() {
        Harness h(cardPath());
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(h.w->LstFiles->count() > 0);
        for (const QSize size : {h.w->sizeHint(), h.w->minimumSizeHint()}) {
            h.w->resize(size);
            // Let the window finish laying itself out (a busy machine delivers the thumbnails and
            // the layout requests they cause later) before its width is taken.
            for (int settle = 0; settle < 5; ++settle) QTest::qWait(20);
            const int before = h.w->width();
            h.w->LstFiles->setCurrentRow(0);
            h.w->fileClicked(h.w->LstFiles->item(0));
            h.w->previewDoubleClicked();
            QCoreApplication::processEvents();
            QVERIFY(h.w->FrmClusList->isVisible());
            QString problems = fitProblem(h.w.get(), "main window with the cluster list");
            problems += layoutProblems(h.w.get()).join("\n");
            QVERIFY2(problems.isEmpty(), qPrintable(problems));
            QVERIFY2(h.w->width() <= std::max(before, h.w->minimumSizeHint().width()),
                     qPrintable(QString("%1 -> %2").arg(before).arg(h.w->width())));
            const int open = h.w->width();
            const int previewOpen = h.w->Picture1->width();
            h.w->closeClustersClicked();
            QCoreApplication::processEvents();
            // Its room goes back to the files and the preview.
            QCOMPARE(h.w->width(), open);
            QVERIFY(h.w->Picture1->width() > previewOpen);
            int used = 0;
            for (int s : h.w->splitter()->sizes()) used += s;
            QVERIFY(used + 40 >= h.w->splitter()->width());
        }
    }

    void settingsDialogFitsWithItsOkButtonInReach() {
        Harness h(cardPath());
        h.w->resize(h.w->sizeHint());
        QString problems;
        bool seen = false;
        whenModal<ui::SettingsDialog>([&](ui::SettingsDialog* d) {
            seen = true;
            QCoreApplication::processEvents();
            problems += fitProblem(d, "settings dialog");
            const QRect ok(d->OKButton->mapTo(d, QPoint(0, 0)), d->OKButton->size());
            if (!d->OKButton->isVisible() || !d->rect().contains(ok)) problems += "OK is out of reach\n";
            problems += layoutProblems(d).join("\n");
            // On these screens there is width enough for every caption to show whole: a scroll bar
            // would mean the last one is cut through at the bottom edge.
            auto* scroll = d->findChild<QScrollArea*>("SettingsScroll");
            if (!scroll)
                problems += "no scroll area\n";
            else if (scroll->widget()->height() > scroll->viewport()->height())
                problems += QString("settings cut at the bottom: %1 of %2 pixels shown\n")
                                .arg(scroll->viewport()->height())
                                .arg(scroll->widget()->height());
            d->OKButton->click();
        });
        h.w->advancedClicked();
        QVERIFY(seen);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }

    void smallWindowsFit() {
        Harness h(cardPath());
        QString problems;
        whenModal<ui::OverrideDialog>([&](ui::OverrideDialog* d) {
            QCoreApplication::processEvents();
            problems += fitProblem(d, "override dialog");
            d->reject();
        });
        QTest::mouseClick(h.w->Command1, Qt::LeftButton);

        // The folder dialog as Qt draws it where the desktop has none of its own (a portal's or a
        // desktop's dialog is theirs to fit).
        QFileDialog picker(nullptr, "Recover To...", QDir::homePath());
        picker.setFileMode(QFileDialog::Directory);
        picker.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
        picker.show();
        QCoreApplication::processEvents();
        problems += fitProblem(&picker, "folder picker");
        ui::SplashWindow splash;
        splash.show();
        QCoreApplication::processEvents();
        problems += fitProblem(&splash, "splash");
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }
};

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QUARRIX_FIT_SCREEN")) {
        int failed = 0;
        for (const Screen& s : kScreens) {
            // The offscreen platform takes its screen from a file.
            const std::string config = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                                       "/quarrix-screen-" + s.name + "-" + std::to_string(getpid()) + ".json";
            QFile f(QString::fromStdString(config));
            if (!f.open(QIODevice::WriteOnly)) return 1;
            f.write(QString(R"({"screens": [{"name": "fit", "x": 0, "y": 0, "width": %1, "height": %2,
                               "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                        .arg(s.width)
                        .arg(s.height)
                        .toUtf8());
            f.close();
            const std::string cmd = std::string("QT_QPA_PLATFORM=offscreen:configfile=") + config + " " +
                                    s.env + " QUARRIX_FIT_SCREEN=" + s.name + " '" + argv[0] + "' " + s.only;
            std::printf("--- %s\n", s.name);
            std::fflush(stdout);
            if (std::system(cmd.c_str()) != 0) ++failed;
            QFile::remove(QString::fromStdString(config));
        }
        return failed;
    }
    QApplication app(argc, argv);
    TestScreenFit t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_screen_fit.moc"
