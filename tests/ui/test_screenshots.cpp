// Pictures of the windows after a scan of the sample card, at 96 and at 144 dots per inch, written to
// $QUARRIX_BUILD_DIR/screenshots/ for a person to look at; on the way, every caption must fit its
// control and no two controls may overlap. The test runs itself once per resolution, since the font
// resolution is fixed when the application starts.
#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/ui/layout_check.h"
#include "tests/ui/ui_harness.h"
#include "ui/canvas_widgets.h"
#include "ui/file_panel.h"
#include "ui/folder_picker.h"
#include "ui/thumbnails.h"
#include "ui/override_dialog.h"
#include "ui/settings_dialog.h"

using namespace quarrix;
using namespace quarrix::uitest;

namespace {

QString shotDir() {
    const QString base = qEnvironmentVariable("QUARRIX_BUILD_DIR", QDir::currentPath());
    QDir().mkpath(base + "/screenshots");
    return base + "/screenshots";
}

QString dpi() { return qEnvironmentVariable("QUARRIX_SHOT_DPI", "96"); }

void save(QWidget* w, const QString& what) {
    const QString path = shotDir() + "/" + what + "-" + dpi() + "dpi.png";
    QVERIFY2(w->grab().save(path), qPrintable(path));
    std::printf("screenshot: %s\n", qPrintable(path));
    // On a real X server (xvfb-run), also what the screen shows: the window as the system draws it.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        QCoreApplication::processEvents();
        const QString screenPath = shotDir() + "/" + what + "-" + dpi() + "dpi-screen.png";
        const QRect r = w->frameGeometry();
        QVERIFY(w->screen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).save(screenPath));
        std::printf("screenshot: %s\n", qPrintable(screenPath));
    }
}

}  // namespace

class TestScreenshots : public QObject {
    Q_OBJECT

private slots:
    void windowsAfterAScanOfTheSampleCard() {
        ui::useDotDecimalSeparator();
        const QString tool = qEnvironmentVariable("QUARRIX_TOOLS_DIR") + "/quarrix-sample-card";
        if (!QFileInfo::exists(tool)) QSKIP("quarrix-sample-card is not built");
        QTemporaryDir tmp;
        const QString card = tmp.path() + "/sample-card.img";
        QVERIFY(std::system((tool + " " + card + " > /dev/null").toLocal8Bit().constData()) == 0);

        Harness h(card);
        h.w->resize(h.w->sizeHint());
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(h.has("Scan complete!", Icon::Information));
        QVERIFY(h.w->LstFiles->count() >= 8);
        h.w->LstFiles->item(1)->setSelected(true);
        h.w->LstFiles->item(3)->setSelected(true);
        h.w->LstFiles->setCurrentRow(3, QItemSelectionModel::NoUpdate);
        h.w->count_selected();
        QCoreApplication::processEvents();
        QStringList problems = layoutProblems(h.w.get());
        save(h.w.get(), "main");

        // A map column's tool-tip, on a real screen only (it is a window of its own).
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            const QPoint at(h.w->EntropyMap->width() / 10, h.w->EntropyMap->height() / 2);
            QHelpEvent tip(QEvent::ToolTip, at, h.w->EntropyMap->mapToGlobal(at));
            QCoreApplication::sendEvent(h.w->EntropyMap, &tip);
            QTest::qWait(300);
            const QString path = shotDir() + "/map-tooltip-" + dpi() + "dpi-screen.png";
            QVERIFY(h.w->screen()->grabWindow(0).save(path));
            std::printf("screenshot: %s\n", qPrintable(path));
        }

        // The same files as pictures.
        QTest::mouseClick(h.w->filePanel()->CmdPictureView, Qt::LeftButton);
        h.w->Gallery->grab();
        QTRY_VERIFY(h.w->filePanel()->thumbnails()->decodedCount() >= 2);
        QTest::qWait(100);  // the rest of those on screen
        problems += layoutProblems(h.w.get());
        save(h.w.get(), "main-pictures");
        QTest::mouseClick(h.w->filePanel()->CmdListView, Qt::LeftButton);

        // The virtual cluster list beside the file list.
        h.w->fileClicked(h.w->LstFiles->item(3));
        QTest::mouseDClick(h.w->Picture1, Qt::LeftButton);
        QVERIFY(h.w->FrmClusList->isVisible());
        h.w->resize(h.w->sizeHint().expandedTo(h.w->size()));
        QCoreApplication::processEvents();
        problems += layoutProblems(h.w.get());
        save(h.w.get(), "main-clusters");

        // The dialogs, as they open.
        ui::SettingsDialog* settings = h.w->settings();
        settings->resize(settings->sizeHint());  // as the window opens it
        settings->show();
        QCoreApplication::processEvents();
        problems += layoutProblems(settings);
        save(settings, "settings");
        settings->hide();

        whenModal<ui::OverrideDialog>([&](ui::OverrideDialog* d) {
            QCoreApplication::processEvents();
            problems += layoutProblems(d);
            save(d, "override");
            d->reject();
        });
        QTest::mouseClick(h.w->Command1, Qt::LeftButton);

        ui::FolderPicker picker;
        picker.show();
        QCoreApplication::processEvents();
        problems += layoutProblems(&picker);
        save(&picker, "picker");

        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
    }
};

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QUARRIX_SHOT_DPI")) {
        int failed = 0;
        for (const char* d : {"96", "144"}) {
            const std::string cmd = std::string("QT_FONT_DPI=") + d + " QUARRIX_SHOT_DPI=" + d + " '" + argv[0] + "'";
            std::printf("--- %s dpi\n", d);
            std::fflush(stdout);
            if (std::system(cmd.c_str()) != 0) ++failed;
        }
        return failed;
    }
    QApplication app(argc, argv);
    TestScreenshots t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_screenshots.moc"
