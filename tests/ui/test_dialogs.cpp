// The settings dialog, the folder dialog's start and Browse's separator rule, the splash and the picture
// areas, driven through their widgets.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include "engine/jpeg/render_check.h"
#include "engine/scan/entropy.h"
#include "tests/ui/ui_harness.h"
#include "ui/canvas_widgets.h"
#include "ui/folder_picker.h"
#include "ui/icons.h"
#include "ui/settings_dialog.h"
#include "ui/splash.h"

using namespace quarrix;
using namespace quarrix::uitest;

namespace {

int sliderTop(QScrollBar* bar) {
    QStyleOptionSlider opt;
    opt.initFrom(bar);
    opt.orientation = bar->orientation();
    opt.minimum = bar->minimum();
    opt.maximum = bar->maximum();
    opt.sliderPosition = bar->sliderPosition();
    opt.sliderValue = bar->value();
    opt.singleStep = bar->singleStep();
    opt.pageStep = bar->pageStep();
    opt.upsideDown = bar->invertedAppearance();
    return bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, bar).top();
}

}  // namespace

class TestDialogs : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { ui::useDotDecimalSeparator(); }

    void settingsStartWithTheirDefaults() {
        Harness h;
        ui::SettingsDialog* d = h.w->settings();
        QCOMPARE(d->windowTitle(), QString("Scan Settings"));
        QCOMPARE(d->EntropyLo->text(), QString("1.0"));
        QCOMPARE(d->EntropyHi->text(), QString("8"));
        QCOMPARE(d->VScroll1->value(), 10);
        QCOMPARE(d->VScroll2->value(), 80);
        QVERIFY(d->ChkSkipCorrupt->isChecked());
        // Fragment reassembly starts ticked, and the scan follows the box.
        QVERIFY(d->ChkReassemble->isChecked());
        QVERIFY(h.w->host().reassemble());
        for (QCheckBox* c : {d->ChkDeep, d->ChkCache, d->ChkRepair, d->ChkDefrag, d->ChkIgnoreEOI})
            QVERIFY2(!c->isChecked(), qPrintable(c->objectName()));
        QCOMPARE(d->Combo1->count(), 13);
        QCOMPARE(d->Combo2->count(), 8);
        QCOMPARE(h.w->host().maxFileSizeEntry(), std::string("100 MB"));
    }

    void deepScanSwitchesTheEntropyWindowDefaults() {
        Harness h;
        ui::SettingsDialog* d = h.w->settings();
        ScanState& s = h.w->state();
        struct Step {
            const char* lo;
            const char* hi;
            double low;
        };
        // Each click on deep scan resets the window to the defaults of its new state.
        const std::vector<Step> steps = {{"7", "8", 7.0}, {"1", "8", 1.0}, {"7", "8", 7.0}};
        d->show();
        for (const Step& st : steps) {
            clickCheck(d->ChkDeep);
            QCOMPARE(d->EntropyLo->text(), QString(st.lo));
            QCOMPARE(d->EntropyHi->text(), QString(st.hi));
            QCOMPARE(s.entropyLow, st.low);
            QCOMPARE(s.entropyHigh, 8.0);
            QCOMPARE(h.w->host().deepScan(), d->ChkDeep->isChecked());
        }
        // A window set by hand is discarded by the reset button.
        clickCheck(d->ChkDeep);
        d->VScroll1->setValue(35);
        QCOMPARE(d->EntropyLo->text(), QString("3.5"));
        QCOMPARE(s.entropyLow, 3.5);
        QTest::mouseClick(d->CmdNtrpyReset, Qt::LeftButton);
        QCOMPARE(d->EntropyLo->text(), QString("1"));
        QCOMPARE(h.w->host().entropyLowText(), std::string("1"));
        // OK only hides: the dialog and its state stay for the next opening.
        QTest::mouseClick(d->OKButton, Qt::LeftButton);
        QVERIFY(d->isHidden());
        QCOMPARE(h.w->settings(), d);
        QCOMPARE(d->EntropyLo->text(), QString("1"));
    }

    void scrollBarsHoldEightyAtTheTop() {
        Harness h;
        ui::SettingsDialog* d = h.w->settings();
        d->show();
        QScrollBar* bar = d->VScroll1;
        bar->setValue(80);
        const int top80 = sliderTop(bar);
        bar->setValue(0);
        const int top0 = sliderTop(bar);
        QVERIFY(top80 < top0);
        // The up arrow key moves the thumb up, which raises the value.
        bar->setValue(10);
        QTest::keyClick(bar, Qt::Key_Up);
        QCOMPARE(bar->value(), 11);
        QCOMPARE(d->EntropyLo->text(), QString("1.1"));
        // Nothing keeps the lower bound under the upper one.
        d->VScroll2->setValue(50);
        d->VScroll1->setValue(80);
        QVERIFY(h.w->state().entropyLow > h.w->state().entropyHigh);
        d->hide();
    }

    void gapCarvingAndMinimumResolutionFollowTheirControls() {
        Harness h;
        ui::SettingsDialog* d = h.w->settings();
        ScanState& s = h.w->state();
        d->show();
        clickCheck(d->ChkDefrag);
        QVERIFY(s.gapCarving);
        clickCheck(d->ChkDefrag);
        QVERIFY(!s.gapCarving);
        d->Combo2->setCurrentIndex(3);
        emit d->Combo2->activated(3);
        QCOMPARE(s.minResolution, 1280);
        // While busy the list shows the pick but the value stays until a quiet pick.
        s.busy = true;
        d->Combo2->setCurrentIndex(0);
        emit d->Combo2->activated(0);
        QCOMPARE(s.minResolution, 1280);
        QVERIFY(h.has(QString::fromLatin1(kBusyMessage), Icon::Exclamation));
        s.busy = false;
        emit d->Combo2->activated(0);
        QCOMPARE(s.minResolution, 0);
        d->hide();
    }

    // The dialog's answer as the window stores it: a separator added, Cancel (an empty answer)
    // leaving the destination chosen before.
    void browseStoresTheDialogsAnswer_data() {
        QTest::addColumn<QString>("answer");  // "<sub>" stands for a folder made for the test
        QTest::addColumn<QString>("stored");
        QTest::newRow("home") << QDir::homePath() << QDir::homePath() + "/";
        QTest::newRow("folder") << "<sub>"
                                << "<sub>/";
        QTest::newRow("folder with a slash") << "<sub>/"
                                             << "<sub>/";
        QTest::newRow("root") << "/"
                              << "/";
        QTest::newRow("Cancel keeps the earlier folder") << QString() << QString("/earlier/choice/");
    }
    void browseStoresTheDialogsAnswer() {
        QFETCH(QString, answer);
        QFETCH(QString, stored);
        QTemporaryDir tmp;
        QVERIFY(QDir(tmp.path()).mkdir("photos"));
        const QString sub = tmp.path() + "/photos";
        answer.replace("<sub>", sub);
        stored.replace("<sub>", sub);

        ui::MainWindow w;  // its own folder prompt, with the dialog answered here
        w.setMessageSink([](const QString&, Icon, const QString&) {});
        QWidget* parentSeen = nullptr;
        QString caption, start;
        int asked = 0;
        w.setFolderDialog([&](QWidget* parent, const QString& c, const QString& st) {
            ++asked;
            parentSeen = parent;
            caption = c;
            start = st;
            return answer;
        });
        w.state().destinationFolder = "/earlier/choice/";
        QTest::mouseClick(w.CmdBrowse, Qt::LeftButton);
        QCOMPARE(asked, 1);
        QCOMPARE(parentSeen, static_cast<QWidget*>(&w));  // modal over the window
        QCOMPARE(caption, QString("Recover To..."));
        QCOMPARE(start, QDir::homePath());  // a first opening starts at home
        QCOMPARE(QString::fromStdString(w.state().destinationFolder), stored);
    }

    void theDialogStartsWhereTheLastFolderWasChosen() {
        QTemporaryDir tmp;
        QVERIFY(QDir(tmp.path()).mkpath("a/b"));
        const QString a = tmp.path() + "/a", b = a + "/b";
        ui::MainWindow w;
        w.setMessageSink([](const QString&, Icon, const QString&) {});
        QStringList starts;
        QString answer;
        w.setFolderDialog([&](QWidget*, const QString&, const QString& start) {
            starts << start;
            return answer;
        });
        const auto browse = [&](const QString& next) {
            answer = next;
            QTest::mouseClick(w.CmdBrowse, Qt::LeftButton);
        };
        browse(b);
        browse({});  // Cancel
        browse(a);
        QVERIFY(QDir(b).removeRecursively());
        browse({});
        QVERIFY(QDir(a).removeRecursively());
        browse({});  // the last folder is gone: home again
        QCOMPARE(starts, (QStringList{QDir::homePath(), b, b, a, QDir::homePath()}));
    }

    // What the window remembers between runs: the folder last chosen (the dialog opens there),
    // its geometry and the widths the user gave the files and the preview.
    void theNextRunStartsWhereThisOneLeftOff() {
        QTemporaryDir tmp;
        const QString ini = tmp.path() + "/quarrix.conf";
        const QString folder = tmp.path() + "/photos";
        QVERIFY(QDir().mkpath(folder));
        QSize size;
        int filesWidth = 0;
        {
            ui::MainWindow w;
            w.setSettingsStore(std::make_shared<QSettings>(ini, QSettings::IniFormat));
            w.setMessageSink([](const QString&, Icon, const QString&) {});
            w.setFolderDialog([&](QWidget*, const QString&, const QString&) { return folder; });
            // Within any screen the test may run on, so that nothing bounds it on the way back.
            w.resize(w.minimumSizeHint() + QSize(40, 30));
            w.show();
            QCoreApplication::processEvents();
            QTest::mouseClick(w.CmdBrowse, Qt::LeftButton);
            // The user drags the splitter between the files and the preview.
            const int before = w.splitter()->sizes()[0];
            QSplitterHandle* handle = w.splitter()->handle(2);
            const QPoint grip(handle->width() / 2, handle->height() / 2);
            QTest::mousePress(handle, Qt::LeftButton, {}, grip);
            QTest::mouseMove(handle, grip - QPoint(30, 0));
            QTest::mouseRelease(handle, Qt::LeftButton, {}, grip - QPoint(30, 0));
            filesWidth = w.splitter()->sizes()[0];
            QVERIFY2(filesWidth < before, qPrintable(QString("%1 -> %2").arg(before).arg(filesWidth)));
            size = w.size();
            QVERIFY(w.close());
        }
        ui::MainWindow next;
        next.setSettingsStore(std::make_shared<QSettings>(ini, QSettings::IniFormat));
        next.setMessageSink([](const QString&, Icon, const QString&) {});
        QString start;
        next.setFolderDialog([&](QWidget*, const QString&, const QString& st) {
            start = st;
            return QString();
        });
        QVERIFY(next.restoreLayout());
        next.show();
        QCoreApplication::processEvents();
        // The test's screen may be narrower than the window can be: the height tells it came back.
        QCOMPARE(next.height(), size.height());
        // The files' width as the user left it, less whatever the narrower screen took.
        QVERIFY2(std::abs(next.splitter()->sizes()[0] - filesWidth) <= size.width() - next.width(),
                 qPrintable(QString("%1 -> %2").arg(filesWidth).arg(next.splitter()->sizes()[0])));
        QTest::mouseClick(next.CmdBrowse, Qt::LeftButton);
        QCOMPARE(start, folder);
        QVERIFY(next.state().destinationFolder.empty());  // Cancel chose nothing
    }

    void pickFolderStartsAtHomeForAFolderThatIsGone() {
        QCOMPARE(ui::folderPickerStart({}), QDir::homePath());
        QCOMPARE(ui::folderPickerStart("/no/such/folder"), QDir::homePath());
        QCOMPARE(ui::folderPickerStart("/"), QString("/"));
        QTemporaryDir tmp;
        QCOMPARE(ui::folderPickerStart(tmp.path() + "/"), QDir::cleanPath(tmp.path()));
        // No dialog to show gives no folder rather than a crash.
        QCOMPARE(ui::pickFolder(nullptr, {}, ui::FolderDialog{}), QString());
    }

    // The splash picture is drawn at the screen's pixels, not scaled up from 100 %.
    void splashPictureIsMadeAtThePixelRatio_data() {
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QSize>("pixels");
        QTest::newRow("100 %") << qreal(1.0) << QSize(420, 240);
        QTest::newRow("150 %") << qreal(1.5) << QSize(630, 360);
        QTest::newRow("200 %") << qreal(2.0) << QSize(840, 480);
    }
    void splashPictureIsMadeAtThePixelRatio() {
        QFETCH(qreal, ratio);
        QFETCH(QSize, pixels);
        const QPixmap pm = ui::splashPicture(420, 240, ratio);
        QCOMPARE(pm.size(), pixels);
        QCOMPARE(pm.devicePixelRatio(), ratio);
        QCOMPARE(pm.deviceIndependentSize().toSize(), QSize(420, 240));
        // The whole picture is painted: no corner left unfilled at a fractional ratio.
        const QImage img = pm.toImage();
        QVERIFY(qAlpha(img.pixel(pixels.width() - 1, pixels.height() - 1)) == 255);
        QVERIFY(img.pixelColor(pixels.width() - 1, 0) != img.pixelColor(0, 0));  // the gradient
        ui::SplashWindow splash;
        const QPixmap shown = splash.findChild<QLabel*>("Image1")->pixmap();
        QCOMPARE(shown.devicePixelRatio(), splash.devicePixelRatioF());
    }

    void splashClickEndsTheWait() {
        Harness h;
        ui::SplashWindow splash;
        QCOMPARE(splash.findChild<QLabel*>("LblVer")->text(), QString("Version 1.0.0"));
        QObject::connect(&splash, &ui::SplashWindow::imageClicked, h.w.get(), &ui::MainWindow::endWait);
        splash.show();
        QTimer::singleShot(50, [&] { QTest::mouseClick(splash.image(), Qt::LeftButton); });
        QElapsedTimer t;
        t.start();
        h.w->WaitFor(60);  // returns only through the click
        QVERIFY(t.elapsed() < 60000);
    }

    void countSelectedShowsTheSelectionWhenThereIsACurrentEntry() {
        Harness h;
        for (int i = 0; i < 5; ++i) h.w->host().addFileEntry(std::to_string(1000 + i));
        h.w->count_selected();
        QCOMPARE(h.w->LblSelected->text(), QString());  // no current entry
        h.w->LstFiles->setCurrentRow(0, QItemSelectionModel::NoUpdate);
        h.w->count_selected();
        QCOMPARE(h.w->LblSelected->text(), QString());  // a current entry, none selected
        for (int i : {0, 2, 4}) h.w->LstFiles->item(i)->setSelected(true);
        h.w->count_selected();
        QCOMPARE(h.w->LblSelected->text(), QString("Selected: 3"));
    }

    void mapKeepsItsColumnsAndClipsThoseBeyondItsEdge() {
        ui::EntropyMapView map;
        map.drawColumn(0, Rgb{0, 32, 0});
        map.drawColumn(519, Rgb{0, 192, 192});
        map.drawColumn(520, Rgb{255, 0, 0});
        map.drawColumn(-1, Rgb{255, 0, 0});
        map.resize(100, 10);  // a resize changes nothing drawn
        const QImage& img = map.raster();
        QCOMPARE(img.size(), QSize(520, 25));
        for (int y : {0, 12, 24}) {
            QCOMPARE(img.pixel(0, y), qRgb(0, 32, 0));
            QCOMPARE(img.pixel(519, y), qRgb(0, 192, 192));
            QCOMPARE(img.pixel(1, y), qRgb(0, 0, 0));
        }
        map.clear();
        QCOMPARE(map.raster().pixel(0, 0), qRgb(0, 0, 0));
    }

    void mapColumnsTellTheirBlocksAndEntropy() {
        // The colour shows only the last block of a column; its tool-tip tells all of them.
        ui::EntropyMapView map;
        map.setToolTip("Entropy last successfully detected file: 7.5");
        struct Block {
            std::int64_t column, block;
            double entropy;
        };
        const Block blocks[] = {{0, 1, 7.9},    {0, 2, 0.25},     {0, 9, 3.0},
                                {1, 10, 7.995}, {519, 9990, 1.0}, {520, 9999, 8.0}};
        for (const Block& b : blocks) map.drawBlock(b.column, b.block, b.entropy, mapColour(b.entropy));
        const struct {
            int column;
            QString text;
        } cases[] = {
            {0, "Blocks 1 to 9\nHighest entropy: 7.900\nLowest entropy: 0.250"},
            {1, "Block 10\nHighest entropy: 7.995\nLowest entropy: 7.995"},
            {519, "Block 9990\nHighest entropy: 1.000\nLowest entropy: 1.000"},
            {2, ""},  // nothing drawn there
        };
        for (const auto& c : cases) QCOMPARE(map.columnText(c.column), c.text);
        QCOMPARE(map.raster().pixel(0, 3), qRgb(0, 96, 0));  // the colour of block 9, the last one
        // Stretched to twice its columns, the column under a point is found all the same.
        map.resize(2 * map.columns(), ui::EntropyMapView::kHeight);
        QCOMPARE(map.columnAt(1), 0);
        QCOMPARE(map.columnAt(3), 1);
        QCOMPARE(map.columnAt(2 * map.columns() - 1), 519);
        map.clear();
        QCOMPARE(map.columnText(0), QString());
    }

    void progressBarInvertsWhatItsBoxCovers() {
        ui::ProgressBarView bar;
        bar.resize(200, 20);
        bar.pbUpdate(500 * kFixedOne, 2000 * kFixedOne, "Scanning ..");
        const QImage img = bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const int scale = img.width() / 200;
        // Left of the quarter: the grey turned dark; right of it: grey.
        QCOMPARE(QColor(img.pixel(5 * scale, 2 * scale)).red(), 255 - 192);
        QCOMPARE(QColor(img.pixel(190 * scale, 2 * scale)).red(), 192);
        QCOMPARE(bar.text(), QString("Scanning .. 25%"));
        bar.pbUpdate(37 * kFixedOne, 100 * kFixedOne, "Scanning ..");
        QCOMPARE(bar.text(), QString("Scanning .. 37%"));
    }

    void previewFitsCentresAndSaysWhenItCannot() {
        ui::PreviewView box;
        Picture pic;
        pic.width = pic.pixelWidth = 100;
        pic.height = pic.pixelHeight = 100;
        pic.rgb.assign(100 * 100 * 3, 255);
        const PreviewGeometry g =
            previewGeometry(ui::PreviewView::kWidth, ui::PreviewView::kHeight, 100, 100);
        box.paintPicture(pic, g);
        const QImage img = box.raster().scaled(ui::PreviewView::kWidth, ui::PreviewView::kHeight);
        // A square fitted to the height: 392 x 392 from x = 66.
        QCOMPARE(img.pixel(60, 196), qRgb(128, 128, 128));
        QCOMPARE(img.pixel(72, 196), qRgb(255, 255, 255));
        QCOMPARE(img.pixel(452, 196), qRgb(255, 255, 255));
        QCOMPARE(img.pixel(464, 196), qRgb(128, 128, 128));
        QVERIFY(!box.showsNoPreview());
        box.paintNoPreview();
        QVERIFY(box.showsNoPreview());
        const QImage text = box.raster().scaled(ui::PreviewView::kWidth, ui::PreviewView::kHeight);
        int dark = 0, farDark = 0;
        for (int y = 0; y < text.height(); ++y)
            for (int x = 0; x < text.width(); ++x) {
                if (qGray(text.pixel(x, y)) < 80) {
                    ++dark;
                    if (std::abs(x - 262) > 110 || std::abs(y - 196) > 20) ++farDark;
                }
            }
        QVERIFY(dark > 50);    // the text is there
        QCOMPARE(farDark, 0);  // and centred
    }
};

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
