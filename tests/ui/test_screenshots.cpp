// Pictures of the windows after a scan of the sample card, at 96 and at 144 dots per inch, written to
// $QUARRIX_BUILD_DIR/screenshots/ for a person to look at; on the way, every caption must fit its
// control and no two controls may overlap. The test runs itself once per resolution, since the font
// resolution is fixed when the application starts.
#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/ui/ui_harness.h"
#include "ui/canvas_widgets.h"
#include "ui/folder_picker.h"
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

// Controls whose caption does not fit, and sibling controls that overlap, inside top.
QStringList layoutProblems(QWidget* top) {
    QStringList problems;
    const auto widgets = top->findChildren<QWidget*>();
    auto name = [](QWidget* w) {
        QString n = w->objectName();
        if (auto* l = qobject_cast<QLabel*>(w)) n += " \"" + l->text().left(30) + "\"";
        if (auto* b = qobject_cast<QAbstractButton*>(w)) n += " \"" + b->text() + "\"";
        if (auto* g = qobject_cast<QGroupBox*>(w)) n += " \"" + g->title() + "\"";
        return QString(w->metaObject()->className()) + " " + n;
    };
    for (QWidget* w : widgets) {
        if (!w->isVisibleTo(top) || w->isWindow()) continue;
        const bool captioned = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) ||
                               qobject_cast<QComboBox*>(w) || qobject_cast<QGroupBox*>(w);
        if (!captioned) continue;
        if (auto* l = qobject_cast<QLabel*>(w); l && (l->wordWrap() || l->text().isEmpty())) {
            if (l->wordWrap() && l->height() < l->heightForWidth(l->width()) - 1)
                problems << "cut off at the bottom: " + name(w);
            continue;
        }
        if (w->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored) continue;
        const QSize need = w->minimumSizeHint();
        if (w->width() + 1 < need.width() || w->height() + 1 < need.height())
            problems << QString("clipped (%1x%2 < %3x%4): ")
                            .arg(w->width())
                            .arg(w->height())
                            .arg(need.width())
                            .arg(need.height()) +
                            name(w);
    }
    for (QWidget* a : widgets) {
        if (!a->isVisibleTo(top) || a->isWindow()) continue;
        for (QWidget* b : widgets) {
            if (a >= b || b->parentWidget() != a->parentWidget() || !b->isVisibleTo(top) || b->isWindow()) continue;
            if (a->geometry().intersects(b->geometry())) problems << "overlap: " + name(a) + " / " + name(b);
        }
    }
    return problems;
}

void save(QWidget* w, const QString& what) {
    const QString path = shotDir() + "/" + what + "-" + dpi() + "dpi.png";
    QVERIFY2(w->grab().save(path), qPrintable(path));
    std::printf("screenshot: %s\n", qPrintable(path));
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
        settings->adjustSize();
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
