// Pictures of the windows after a scan of the sample card, at 100 % and 150 % (fonts at 96 and 144
// dots per inch) and at 200 % (the whole window scaled, as on a 4K screen), written to
// $QUARRIX_BUILD_DIR/screenshots/ for a person to look at; on the way, every caption must fit its
// control and no two controls may overlap. The test runs itself once per scale, since the font
// resolution and the scale are fixed when the application starts.
#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>

#include "engine/jpeg/data_walk.h"
#include "tests/ui/layout_check.h"
#include "tests/ui/ui_harness.h"
#include "ui/canvas_widgets.h"
#include "ui/file_panel.h"
#include "ui/override_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/splash.h"
#include "ui/thumbnails.h"

using namespace quarrix;
using namespace quarrix::uitest;

namespace {

QString shotDir() {
    const QString base = qEnvironmentVariable("QUARRIX_BUILD_DIR", QDir::currentPath());
    QDir().mkpath(base + "/screenshots");
    return base + "/screenshots";
}

QString dpi() {
    return qEnvironmentVariable("QUARRIX_SHOT_SCALE", "100");
}

void save(QWidget* w, const QString& what) {
    const QString path = shotDir() + "/" + what + "-" + dpi() + ".png";
    QVERIFY2(w->grab().save(path), qPrintable(path));
    std::printf("screenshot: %s\n", qPrintable(path));
    // On a real X server (xvfb-run), also what the screen shows: the window as the system draws it.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        QCoreApplication::processEvents();
        const QString screenPath = shotDir() + "/" + what + "-" + dpi() + "-screen.png";
        const QRect r = w->frameGeometry();
        QVERIFY(w->screen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).save(screenPath));
        std::printf("screenshot: %s\n", qPrintable(screenPath));
    }
}

// The message box as the window shows it, with its secondary text.
void saveMessage(const QString& text, const QString& detail, const QString& what) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Quarrix"), text, QMessageBox::Ok);
    if (!detail.isEmpty()) box.setInformativeText(detail);
    box.show();
    QCoreApplication::processEvents();
    save(&box, what);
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

        // A scan cancelled part-way: what the window and its message say.
        QStringList problems;
        {
            Harness c(card);
            c.w->resize(c.w->sizeHint());
            QString text, detail;
            c.w->setMessageSink([&](const QString& t, Icon, const QString& d) {
                if (t.startsWith("Scan ")) {
                    text = t;
                    detail = d;
                }
            });
            QTimer poll;
            poll.setInterval(0);
            QObject::connect(&poll, &QTimer::timeout, [&] {
                if (c.w->state().filesDetected >= 3 && c.w->state().busy) {
                    poll.stop();
                    c.w->cancelClicked();
                }
            });
            poll.start();
            QTest::mouseClick(c.w->Step_3, Qt::LeftButton);
            QCOMPARE(text, QString("Scan cancelled."));
            QCoreApplication::processEvents();
            problems += layoutProblems(c.w.get());
            save(c.w.get(), "main-cancelled");
            saveMessage(text, detail, "message-cancelled");
        }

        Harness h(card);
        h.w->resize(h.w->sizeHint());
        QString completeDetail;
        h.w->setMessageSink([&](const QString& t, Icon icon, const QString& d) {
            h.messages.push_back({t, icon});
            if (t == "Scan complete!") completeDetail = d;
        });
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(h.has("Scan complete!", Icon::Information));
        saveMessage("Scan complete!", completeDetail, "message-complete");
        QVERIFY(h.w->LstFiles->count() >= 8);
        h.w->LstFiles->setCurrentRow(3);
        h.w->LstFiles->item(1)->setSelected(true);
        h.w->count_selected();
        QCoreApplication::processEvents();
        problems += layoutProblems(h.w.get());
        save(h.w.get(), "main");
        // The list given room for the names the card's directories still give its photos.
        {
            const QSize before = h.w->size();
            const QList<int> sizes = h.w->splitter()->sizes();
            h.w->resize(before.width() + 300, before.height());
            QCoreApplication::processEvents();
            QList<int> wide = h.w->splitter()->sizes();
            const int total = std::accumulate(wide.begin(), wide.end(), 0);
            wide.front() = sizes.front() + 300;
            wide.back() = total - wide.front() - (wide.size() > 2 ? wide[1] : 0);
            h.w->splitter()->setSizes(wide);
            QCoreApplication::processEvents();
            save(h.w.get(), "main-names");
            h.w->resize(before);
            h.w->splitter()->setSizes(sizes);
            QCoreApplication::processEvents();
        }

        // A map column's tool-tip, on a real screen only (it is a window of its own).
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            const QPoint at(h.w->EntropyMap->width() / 10, h.w->EntropyMap->height() / 2);
            QHelpEvent tip(QEvent::ToolTip, at, h.w->EntropyMap->mapToGlobal(at));
            QCoreApplication::sendEvent(h.w->EntropyMap, &tip);
            QTest::qWait(300);
            const QString path = shotDir() + "/map-tooltip-" + dpi() + "-screen.png";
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
        // Zoomed in to the largest pictures.
        h.w->filePanel()->SldThumbSize->setValue(h.w->filePanel()->SldThumbSize->maximum());
        h.w->Gallery->grab();
        QTest::qWait(150);
        QCoreApplication::processEvents();
        problems += layoutProblems(h.w.get());
        save(h.w.get(), "main-pictures-large");
        h.w->filePanel()->SldThumbSize->setValue(ui::ThumbnailView::kDefaultZoom);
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

        // The folder dialog as Qt draws it where the desktop has none of its own (a portal's or a
        // desktop's dialog is theirs to fit).
        QFileDialog picker(nullptr, "Recover To...", QDir::homePath());
        picker.setFileMode(QFileDialog::Directory);
        picker.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
        picker.show();
        QCoreApplication::processEvents();
        // Its buttons are Qt's own and its own business; only the picture is taken.
        save(&picker, "picker");

        ui::SplashWindow splash;
        splash.show();
        QCoreApplication::processEvents();
        save(&splash, "splash");  // its texts lie over the picture on purpose: no overlap check

        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
    }
};

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QUARRIX_SHOT_DPI")) {
        int failed = 0;
        const struct {
            const char* scale;
            const char* env;
        } runs[] = {{"100", "QT_FONT_DPI=96"},
                    {"150", "QT_FONT_DPI=144"},
                    {"200", "QT_FONT_DPI=96 QT_SCALE_FACTOR=2"}};
        for (const auto& r : runs) {
            const std::string cmd = std::string(r.env) + " QUARRIX_SHOT_SCALE=" + r.scale +
                                    " QUARRIX_SHOT_DPI=1 '" + argv[0] + "'";
            std::printf("--- %s %%\n", r.scale);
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
