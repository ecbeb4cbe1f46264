// The main window driven as a user drives it: clicks and keys on the real widgets, message boxes
// answered by a recorder, over a FAT32 card made in the test.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <cmath>

#include "engine/jpeg/render_check.h"
#include "tests/ui/ui_harness.h"
#include "ui/canvas_widgets.h"
#include "ui/cluster_list_model.h"
#include "ui/drive_panel.h"
#include "ui/file_panel.h"
#include "ui/override_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/thumbnails.h"

using namespace quarrix;
using namespace quarrix::uitest;

namespace {

QString busyText() {
    return QString::fromLatin1(kBusyMessage);
}

void clickEntry(ui::MainWindow& w, int row, Qt::KeyboardModifiers mods = {}) {
    auto* item = w.LstFiles->item(row);
    QTest::mouseClick(w.LstFiles->viewport(), Qt::LeftButton, mods,
                      w.LstFiles->visualItemRect(item).topLeft() + QPoint(10, 4));
}

// Share of preview pixels that are not the grey background.
double pictureCover(const QImage& img) {
    // Samples every second pixel in both directions, a quarter of the image. A 100x50 image gives
    // 50 * 25 = 1250 samples, the number divided by below. A picture pixel that happens to be
    // exactly this grey counts as background, so callers compare with a tolerance.
    int other = 0;
    // In RGB32 pixel() gives an opaque alpha, as qRgb() does; with another alpha, equal colours
    // would compare as different.
    const QImage im = img.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < im.height(); y += 2)
        for (int x = 0; x < im.width(); x += 2)
            if (im.pixel(x, y) != qRgb(128, 128, 128)) ++other;
    // The cast comes before the division, which would otherwise be done in integers and give 0 for
    // a picture that does not fill the box.
    return other / (static_cast<double>(im.width() / 2) * (im.height() / 2));
}

// Index of the DA byte itself, not of the FF before it: the marker is the two bytes FF DA, hence
// the + 1. The first such marker counts. 0 means none was found, which a real hit cannot give,
// since its result is at least 1.
std::size_t daPosition(const std::vector<std::uint8_t>& jpeg) {
    for (const auto& m : fixtures::listMarkers(jpeg))
        if (m.marker == 0xDA) return m.offset + 1;
    return 0;
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private:
    // Holds the card, its copy and the images made by driveEntriesShowWhole. As a member it lives
    // as long as the test object; the directory is removed with it.
    QTemporaryDir dir_;
    TestCard card_;
    QString cardPath() const { return QString::fromStdString(card_.path); }
    QStringList expectedEntries() const { return card_.entries(); }

private slots:
    // Runs once before the other slots. A QSKIP or a failed check here makes Qt leave out all the
    // other tests, so they can take card_ as complete.
    void initTestCase() {
        // Comes before the first window is built: the texts compared below are written with a dot,
        // such as "0.3 (640*480)" and "8.0 MB".
        ui::useDotDecimalSeparator();
        QVERIFY(dir_.isValid());
        card_ = TestCard::make(dir_.path().toStdString());
        if (!card_.error.empty()) QSKIP(card_.error.c_str());
        // A second source with the same contents, for the test that tries to change the drive
        // during a scan. QFile::copy does not overwrite, so this needs the fresh directory.
        QVERIFY(QFile::copy(cardPath(), cardPath() + ".copy"));
    }

    void startUpShowsCaptionAndGeometry() {
        Harness h(cardPath());
        QCOMPARE(h.w->windowTitle(), QString("Quarrix version 1.0.0"));
        // One sector to a block. The cluster list test takes its block of 512 bytes from this, and
        // the override test its block count, where sectors and blocks are the same number.
        QCOMPARE(h.w->Label2->text(), QString("blocksize: 1"));
        QVERIFY(h.w->Label1->text().startsWith("start: "));
        QCOMPARE(h.w->settings()->Combo1->currentText(), QString("100 MB"));
        QCOMPARE(h.w->settings()->Combo2->currentText(), QString("0.3 (640*480)"));
        // The width out of the text selected in Combo2, 640*480.
        // guardedActionsAreRefusedDuringAScan relies on this default to tell that a refused change
        // left the value alone.
        QCOMPARE(h.w->state().minResolution, 640);
        QVERIFY(h.w->ChkShow->isChecked());
        QVERIFY(!h.w->ChkAutoSave->isChecked());
        QVERIFY(h.w->FrmClusList->isHidden());
        QVERIFY(h.messages.empty());
    }

    void scanListsEveryPhotoAndPreviewsTheSelected() {
        Harness h(cardPath());
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(h.has("Scan complete!", Icon::Information));
        QCOMPARE(h.entries(), expectedEntries());
        QCOMPARE(h.w->LblFilesDetected->text(), QString("Files: 3"));
        // Nothing is selected after the scan: the preview shows none of the files, not the last found.
        QVERIFY(h.w->Picture1->picture() == nullptr);
        QCOMPARE(h.w->LblDimensions->text(), QString("Dimensions:"));
        QVERIFY(h.w->LblHex->text().isEmpty());
        clickEntry(*h.w, 2);
        const auto& last = card_.photos.back();
        std::vector<std::uint8_t> rgb;
        int pw = 0, ph = 0;
        QVERIFY(fixtures::decodePixels(last.bytes, rgb, pw, ph));
        QCOMPARE(h.w->LblDimensions->text(), QString::fromUtf8("Dimensions: %1 \u00d7 %2").arg(pw).arg(ph));
        QVERIFY2(h.w->LblHex->text().startsWith("First bytes: FF D8"), qPrintable(h.w->LblHex->text()));
        // Fitted into the box as it is laid out, centred, grey around it.
        const QSize box = h.w->Picture1->size();
        const PreviewGeometry g = previewGeometry(box.width(), box.height(), pw, ph);
        QVERIFY(g.ok);
        const QImage shot = h.w->Picture1->raster().scaled(box);
        QVERIFY(!h.w->Picture1->showsNoPreview());
        QVERIFY(std::abs(pictureCover(shot) - double(g.w) * g.h / (double(box.width()) * box.height())) <
                0.03);
        const QPoint outside =
            g.x > 8 ? QPoint(int(g.x) - 6, box.height() / 2) : QPoint(box.width() / 2, int(g.y) - 6);
        QVERIFY(g.x > 8 || g.y > 8);
        QCOMPARE(shot.pixel(outside), qRgb(128, 128, 128));
        QVERIFY(shot.pixel(box.width() / 2, box.height() / 2) != qRgb(128, 128, 128));
        // The map drew something other than black, and the bar is cleared at the end.
        const QImage& map = h.w->EntropyMap->raster();
        int lit = 0;
        for (int x = 0; x < map.width(); ++x) lit += map.pixel(x, 5) != qRgb(0, 0, 0);
        QVERIFY(lit > 0);
        QVERIFY(h.w->pbProgress->text().isEmpty());
        QVERIFY(!h.w->state().busy);
    }

    void saveSelectedWritesTheSelectedFiles() {
        Harness h(cardPath());
        QTemporaryDir out;
        // This answer ends in a separator; cancelDuringSaveSelectedStopsAfterTheFileInProgress
        // gives one without, so both forms are covered.
        h.folderAnswer = out.path() + "/";
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QCOMPARE(h.entries().size(), 3);
        clickEntry(*h.w, 0);  // selects the first entry and makes it current
        clickEntry(*h.w, 2, Qt::ControlModifier);
        QCOMPARE(h.w->LblSelected->text(), QString("Selected: 2"));
        // Drops what the scan reported, so that the message found below can only come from the
        // save.
        h.messages.clear();
        QTest::mouseClick(h.w->CmdSave, Qt::LeftButton);
        QVERIFY(h.has("Done saving 2 file(s).", Icon::None));
        QCOMPARE(h.prompts, 1);
        for (int i : {0, 2}) {
            const auto& photo = card_.photos[static_cast<std::size_t>(i)];
            // The space after the slash is part of the file name: a space, the start sector, then
            // .JPG.
            const QString name = out.path() + "/ " + QString::number(photo.startSector) + ".JPG";
            QVERIFY2(QFileInfo::exists(name), qPrintable(name));
            const auto saved = fixtures::readFileBytes(name.toStdString());
            QVERIFY(saved.size() > 2);
            // A JPEG ends in FF D9, but the last byte but one of a saved file is 0. The bytes can
            // therefore not be compared with those on the card; both files are decoded and their
            // pixels compared instead.
            QCOMPARE(saved[saved.size() - 2], std::uint8_t{0});
            std::vector<std::uint8_t> a, b;
            int aw = 0, ah = 0, bw = 0, bh = 0;
            QVERIFY(fixtures::decodePixels(photo.bytes, a, aw, ah));
            QVERIFY(fixtures::decodePixels(saved, b, bw, bh, true));
            QVERIFY(a == b);
        }
        // Exactly two files: the entry left unselected was not written either.
        QCOMPARE(QDir(out.path()).entryList({"*.JPG"}, QDir::Files).size(), 2);
        // Select all, then Deselect all, and the counter follows.
        QTest::mouseClick(h.w->CmdSelectAll, Qt::LeftButton);
        QCOMPARE(h.w->LblSelected->text(), QString("Selected: 3"));
        QTest::mouseClick(h.w->CmdDeselectAll, Qt::LeftButton);
        QCOMPARE(h.w->LblSelected->text(), QString());
    }

    // Every save writes report.xml beside the files; a later save adds to it, a scan with auto-save
    // names all it wrote.
    void reportNamesEverySavedFile() {
        Harness h(cardPath());
        QTemporaryDir out;
        h.folderAnswer = out.path() + "/";
        const QString report = out.path() + "/report.xml";
        const auto named = [&] {
            QStringList names;
            const QString text = QString::fromStdString([&] {
                const auto b = fixtures::readFileBytes(report.toStdString());
                return std::string(b.begin(), b.end());
            }());
            for (qsizetype at = 0; (at = text.indexOf("<filename>", at)) >= 0; ++at)
                names << text.mid(at + 10, text.indexOf("</filename>", at) - at - 10);
            return names;
        };
        const auto nameOf = [&](std::size_t i) {
            return " " + QString::number(card_.photos[i].startSector) + ".JPG";
        };
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(!QFileInfo::exists(report));  // listed, nothing saved
        clickEntry(*h.w, 0);
        QTest::mouseClick(h.w->CmdSave, Qt::LeftButton);
        QCOMPARE(named(), QStringList{nameOf(0)});
        clickEntry(*h.w, 0);
        clickEntry(*h.w, 2);
        QTest::mouseClick(h.w->CmdSave, Qt::LeftButton);
        QCOMPARE(named(), (QStringList{nameOf(0), nameOf(2)}));
        if (!fixtures::findTool("xmllint").empty())
            QCOMPARE(fixtures::runCommand("xmllint --noout '" + report.toStdString() + "'"), 0);
        const auto text = fixtures::readFileBytes(report.toStdString());
        QVERIFY(std::string(text.begin(), text.end()).find("<program>quarrix</program>") !=
                std::string::npos);

        h.w->ChkAutoSave->setChecked(true);
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QCOMPARE(named(), (QStringList{nameOf(0), nameOf(1), nameOf(2)}));
        QCOMPARE(QDir(out.path()).entryList({"*.xml"}, QDir::Files), QStringList{"report.xml"});
    }

    // The grid and the list are two views of the same entries. The test acts in one and checks in
    // the other, in both directions, and its steps build on each other: the selection made in the
    // grid is what gets saved, and the save is what brings up the folder button.
    void picturesShareTheListsEntriesAndSelection() {
        Harness h(cardPath());
        QTemporaryDir out;
        h.folderAnswer = out.path() + "/";
        QStringList opened;
        // Records the address in place of opening it, so that no file manager starts during the
        // test.
        h.w->setUrlOpener([&](const QString& url) { opened << url; });
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QCOMPARE(h.entries().size(), 3);
        QVERIFY(!h.w->CmdOpenFolder->isVisible());
        QTest::mouseClick(h.w->filePanel()->CmdPictureView, Qt::LeftButton);
        QVERIFY(h.w->Gallery->isVisible());
        QVERIFY(!h.w->LstFiles->isVisible());
        QCoreApplication::processEvents();

        // Every file has its thumbnail with the photo's own dimensions under it.
        ui::ThumbnailStore* thumbs = h.w->filePanel()->thumbnails();
        // Thumbnails are still being made when the scan has ended. This runs the event loop until
        // none is pending; info() asked earlier could find nothing for a photo.
        QTRY_COMPARE(thumbs->pending(), 0);
        for (const Photo& p : card_.photos) {
            // Thumbnails are found by the photo's start sector written as text, not by the row in
            // the list.
            const ui::ThumbnailStore::Info* info = thumbs->info(QString::number(p.startSector));
            QVERIFY(info);
            std::vector<std::uint8_t> rgb;
            int pw = 0, ph = 0;
            QVERIFY(fixtures::decodePixels(p.bytes, rgb, pw, ph));
            QCOMPARE(info->width, pw);
            QCOMPARE(info->height, ph);
            QVERIFY(!info->jpeg.isEmpty());
        }
        // Painted thumbnails are decoded between events.
        h.w->Gallery->grab();
        QTRY_VERIFY(thumbs->decodedCount() == 3);

        // A click on a picture selects its entry in the list, makes it current and counts it.
        auto clickPicture = [&](int row, Qt::KeyboardModifiers mods = {}) {
            const QRect r = h.w->Gallery->visualRect(h.w->Gallery->model()->index(row, 0));
            QTest::mouseClick(h.w->Gallery->viewport(), Qt::LeftButton, mods, r.center());
        };
        clickPicture(0);
        clickPicture(2, Qt::ControlModifier);
        QVERIFY(h.w->LstFiles->item(0)->isSelected());
        QVERIFY(!h.w->LstFiles->item(1)->isSelected());
        QVERIFY(h.w->LstFiles->item(2)->isSelected());
        QCOMPARE(h.w->LstFiles->currentRow(), 2);
        QCOMPARE(h.w->LblSelected->text(), QString("Selected: 2"));
        QCOMPARE(h.w->LblDimensions->text().startsWith("Dimensions: "), true);

        // Save selected works on what the grid selected, and then offers the folder.
        h.messages.clear();
        QTest::mouseClick(h.w->CmdSave, Qt::LeftButton);
        QVERIFY(h.has("Done saving 2 file(s).", Icon::None));
        QCOMPARE(QDir(out.path()).entryList({"*.JPG"}, QDir::Files).size(), 2);
        QVERIFY(h.w->CmdOpenFolder->isVisible());
        QTest::mouseClick(h.w->CmdOpenFolder, Qt::LeftButton);
        // fromLocalFile keeps the final slash, so the expected address needs it as well to be
        // equal as text.
        QCOMPARE(opened, QStringList{QUrl::fromLocalFile(out.path() + "/").toString()});

        // Select all in the grid; back in the list the selection is the same.
        QTest::mouseClick(h.w->CmdSelectAll, Qt::LeftButton);
        QCOMPARE(h.w->Gallery->selectionModel()->selectedRows().size(), 3);
        QTest::mouseClick(h.w->filePanel()->CmdListView, Qt::LeftButton);
        QCOMPARE(h.w->LstFiles->selectedItems().size(), 3);
        QCOMPARE(h.w->LblSelected->text(), QString("Selected: 3"));

        // A double click on a picture opens the cluster list, as one on the preview does.
        QTest::mouseClick(h.w->filePanel()->CmdPictureView, Qt::LeftButton);
        h.messages.clear();
        const QRect r = h.w->Gallery->visualRect(h.w->Gallery->model()->index(1, 0));
        // A real double click: a click, then the second press that the system reports as a double.
        QTest::mouseClick(h.w->Gallery->viewport(), Qt::LeftButton, {}, r.center());
        QTest::mouseDClick(h.w->Gallery->viewport(), Qt::LeftButton, {}, r.center());
        QCOMPARE(h.w->LstFiles->currentRow(), 1);
        QVERIFY(h.w->FrmClusList->isVisible());
        QVERIFY(h.w->clusterModel()->selectedEntries().size() > 0);

        // A new scan empties the grid with the list; choosing another folder hides the offer.
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        // 3 and not 6: the rows of the first scan were gone before those of the second came in.
        QCOMPARE(h.w->Gallery->model()->rowCount(), 3);
        QTemporaryDir other;
        h.folderAnswer = other.path();
        QTest::mouseClick(h.w->CmdBrowse, Qt::LeftButton);
        QVERIFY(!h.w->CmdOpenFolder->isVisible());
    }

    void customWidgetsTellWhatTheyAreAndTheKeyboardReachesTheActions() {
        Harness h(cardPath());
        ui::MainWindow& w = *h.w;
        const QList<QWidget*> custom = {w.Picture1,   w.EntropyMap, w.ShapeRepair, w.ShapeDefrag,
                                        w.pbProgress, w.Gallery,    w.LstFiles,    w.ListClusters};
        for (QWidget* c : custom) {
            QVERIFY2(!c->accessibleName().isEmpty(), c->objectName().toLatin1());
            QVERIFY2(!c->accessibleDescription().isEmpty(), c->objectName().toLatin1());
        }
        w.ShapeRepair->setLit(true);
        QVERIFY(w.ShapeRepair->accessibleDescription().endsWith("lit"));
        w.ShapeRepair->setLit(false);

        // Tab walks the window as it reads: the left column, the files, the preview.
        const QList<QWidget*> order = {w.drvDrive, w.Command1, w.Command4, w.CmdBrowse, w.Step_3,
                                       w.Command2, w.LstFiles, w.CmdSave,  w.Picture1,  w.ChkShow};
        QList<QWidget*> chain;
        for (QWidget* f = w.drvDrive; chain.size() < 200; f = f->nextInFocusChain()) {
            if (chain.contains(f)) break;
            chain << f;
        }
        for (int i = 0; i + 1 < order.size(); ++i)
            QVERIFY2(chain.indexOf(order[i]) >= 0 && chain.indexOf(order[i]) < chain.indexOf(order[i + 1]),
                     qPrintable(order[i]->objectName() + " before " + order[i + 1]->objectName()));

        QApplication::setActiveWindow(&w);
        QVERIFY(QTest::qWaitForWindowActive(&w));
        const struct {
            QKeySequence keys;
            std::function<bool()> done;
        } keys[] = {
            {QKeySequence(Qt::Key_F5), [&] { return h.has("Scan complete!", Icon::Information); }},
            {QKeySequence(Qt::CTRL | Qt::Key_2),
             [&] { return w.Gallery->isVisible() && !w.LstFiles->isVisible(); }},
            {QKeySequence(Qt::CTRL | Qt::Key_A), [&] { return w.LstFiles->selectedItems().size() == 3; }},
            {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A),
             [&] { return w.LstFiles->selectedItems().isEmpty(); }},
            {QKeySequence(Qt::CTRL | Qt::Key_1), [&] { return w.LstFiles->isVisible(); }},
        };
        for (const auto& k : keys) {
            QTest::keySequence(&w, k.keys);
            QVERIFY2(k.done(), qPrintable(k.keys.toString()));
        }
        // Enter on the preview opens the cluster list, as a double click does.
        w.LstFiles->setCurrentRow(0, QItemSelectionModel::NoUpdate);
        w.Picture1->setFocus();
        h.messages.clear();
        QTest::keyClick(w.Picture1, Qt::Key_Return);
        QCOMPARE(h.count(ui::MainWindow::clusterWarningText()), 1);
        QVERIFY(w.FrmClusList->isVisible());
    }

    void thumbnailsKeepToTheirMemoryBound() {
        // Thousands of files: each keeps a small compressed thumbnail, and only a bounded number
        // is held decoded, the most recently painted.
        ui::ThumbnailStore store(nullptr, 2 << 20);
        Picture pic;
        pic.width = pic.pixelWidth = 500;
        pic.height = pic.pixelHeight = 375;
        // Three bytes a pixel, 562,500 bytes in all.
        pic.rgb.resize(500 * 375 * 3);
        std::uint32_t x = 7;
        // Each row is a ramp from 0 to 249 with 0 to 15 of noise added, so the picture does not
        // compress to next to nothing, as a flat one would, and the size check below means
        // something. Column 499 can reach 249 + 15 = 264, which the cast wraps to 8. The fixed
        // starting value of x gives the same bytes in every run.
        for (std::size_t i = 0; i < pic.rgb.size(); ++i) {
            x = x * 1664525u + 1013904223u;
            pic.rgb[i] = static_cast<std::uint8_t>((i / 3 % 500) / 2 + (x >> 28));
        }
        const int n = 3000;
        // One picture shared by all the entries. A copy for each of the 3000 would come to about
        // 1.7 GB.
        const auto shared = std::make_shared<const Picture>(pic);
        for (int i = 0; i < n; ++i) store.add(QString::number(i), shared, 4000, 3000, 3'000'000);
        // Compressing 3000 thumbnails may take longer than the five seconds QTRY_COMPARE allows by
        // default, so the limit is set to 20.
        QTRY_COMPARE_WITH_TIMEOUT(store.pending(), 0, 20000);
        QVERIFY2(store.storedBytes() / n < 8 * 1024, qPrintable(QString::number(store.storedBytes() / n)));
        // Asks for 300 pictures, 0, 10 and so on to 2990, as painting them would. The event loop
        // gets a turn after every 20 requests, so that decoding goes on while further ones are
        // asked for.
        for (int i = 0; i < n; i += 10) {
            store.image(QString::number(i));
            if (i % 200 == 0) QCoreApplication::processEvents();
        }
        // The call is repeated until the picture is there, since a request can return null while
        // the decoding is still to come. n - 10 is 2990, the last one asked for and so among those
        // kept.
        QTRY_VERIFY(store.image(QString::number(n - 10)) != nullptr);
        QVERIFY(store.decodedBytes() <= 2 << 20);
        // Together with the bound above: the store drops old pictures to make room but does not
        // empty itself.
        QVERIFY(store.decodedCount() > 10);
        QVERIFY(store.image(QString::number(0)) == nullptr);  // painted long ago: dropped
        // The dimensions stay known without a decoded picture; 42 is no multiple of ten and was
        // never asked for above.
        QCOMPARE(store.info("42")->width, 4000);
    }

    // Auto Save writes each file as it is found; the list shows every one of them all the same, with
    // whether it was saved, and Save selected writes a saved file again only when the user says so.
    void autoSaveListsEveryFileWithItsState_data() {
        QTest::addColumn<bool>("autoSave");
        QTest::addColumn<bool>("again");  // the answer to "... saved already. Save them again?"
        QTest::newRow("auto save, not again") << true << false;
        QTest::newRow("auto save, again") << true << true;
        QTest::newRow("list, then save") << false << false;
    }
    void autoSaveListsEveryFileWithItsState() {
        QFETCH(bool, autoSave);
        QFETCH(bool, again);
        Harness h(cardPath());
        QTemporaryDir out;
        h.folderAnswer = out.path() + "/";
        QStringList questions;
        h.w->setQuestionAsker([&](const QString& q) {
            questions << q;
            return again;
        });
        if (autoSave) clickCheck(h.w->ChkAutoSave);
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(h.has("Scan complete!", Icon::Information));
        QCOMPARE(h.entries(), expectedEntries());
        QCOMPARE(h.w->Gallery->model()->rowCount(), 3);
        for (int r = 0; r < 3; ++r)
            QCOMPARE(h.w->LstFiles->item(r)->text(ui::FileItem::Saved),
                     QString(autoSave ? "Saved" : "Not saved yet"));
        const QString first = out.path() + "/ " + QString::number(card_.photos[0].startSector) + ".JPG";
        QCOMPARE(QFileInfo::exists(first), autoSave);
        if (autoSave) QVERIFY(QFile::remove(first));
        clickEntry(*h.w, 0);
        QVERIFY(h.w->CmdSave->isEnabled());
        QTest::mouseClick(h.w->CmdSave, Qt::LeftButton);
        QCOMPARE(questions, autoSave
                                ? QStringList{"1 of the selected files was saved already. Save it again?"}
                                : QStringList{});
        // Written again only when asked to; a file not saved before is written without a question.
        QCOMPARE(QFileInfo::exists(first), !autoSave || again);
        QCOMPARE(h.w->LstFiles->item(0)->text(ui::FileItem::Saved), QString("Saved"));
    }

    void guardedActionsAreRefusedDuringAScan() {
        // Buttons that cannot act during a scan are disabled: a click on them does nothing at all.
        // What is still reachable (handlers called by keys or other widgets) keeps the busy refusal.
        struct Case {
            const char* name;
            std::function<void(Harness&)> act;
            std::function<QWidget*(Harness&)> disabled = {};
        };
        const std::vector<Case> cases = {
            {"Scan", [](Harness& h) { QTest::mouseClick(h.w->Step_3, Qt::LeftButton); },
             [](Harness& h) -> QWidget* { return h.w->Step_3; }},
            {"Scan handler", [](Harness& h) { h.w->scanClicked(); }},
            {"Override", [](Harness& h) { QTest::mouseClick(h.w->Command1, Qt::LeftButton); },
             [](Harness& h) -> QWidget* { return h.w->Command1; }},
            {"Override handler", [](Harness& h) { h.w->overrideClicked(); }},
            {"Browse", [](Harness& h) { QTest::mouseClick(h.w->CmdBrowse, Qt::LeftButton); },
             [](Harness& h) -> QWidget* { return h.w->CmdBrowse; }},
            {"Browse handler", [](Harness& h) { h.w->browseClicked(); }},
            {"Refresh", [](Harness& h) { QTest::mouseClick(h.w->Command3, Qt::LeftButton); },
             [](Harness& h) -> QWidget* { return h.w->Command3; }},
            {"Open image", [](Harness& h) { QTest::mouseClick(h.w->CmdOpenImage, Qt::LeftButton); },
             [](Harness& h) -> QWidget* { return h.w->CmdOpenImage; }},
            {"Open image handler", [](Harness& h) { h.w->openImageClicked(); }},
            {"Select all", [](Harness& h) { QTest::mouseClick(h.w->CmdSelectAll, Qt::LeftButton); },
             [](Harness& h) -> QWidget* { return h.w->CmdSelectAll; }},
            {"Select all handler", [](Harness& h) { h.w->selectAllClicked(); }},
            {"Deselect all", [](Harness& h) { QTest::mouseClick(h.w->CmdDeselectAll, Qt::LeftButton); },
             [](Harness& h) -> QWidget* { return h.w->CmdDeselectAll; }},
            {"Deselect all handler", [](Harness& h) { h.w->deselectAllClicked(); }},
            {"Save selected", [](Harness& h) { QTest::mouseClick(h.w->CmdSave, Qt::LeftButton); },
             [](Harness& h) -> QWidget* { return h.w->CmdSave; }},
            {"Save selected handler", [](Harness& h) { h.w->saveSelectedClicked(); }},
            {"Preview double click", [](Harness& h) { QTest::mouseDClick(h.w->Picture1, Qt::LeftButton); }},
            {"List", [](Harness& h) { h.w->listClicked(); }},
            {"Test", [](Harness& h) { h.w->testClicked(); }},
            {"Cluster save", [](Harness& h) { h.w->clusterSaveClicked(); }},
            {"File list click", [](Harness& h) { h.w->fileClicked(nullptr); }},
            {"Drive change", [](Harness& h) { h.w->drvDrive->setCurrentIndex(h.w->drvDrive->count() - 1); }},
            {"Minimum resolution",
             [](Harness& h) {
                 QComboBox* c = h.w->settings()->Combo2;
                 c->setCurrentIndex(5);
                 emit c->activated(5);
             }},
        };
        for (const auto& c : cases) {
            Harness h(cardPath());
            // A second entry in the drive list, so that a drive change has somewhere to go.
            h.w->openImage(cardPath() + ".copy");
            h.w->drvDrive->setCurrentIndex(0);
            QCOMPARE(h.w->drvDrive->currentIndex(), 0);
            h.messages.clear();
            int cardEntry = h.w->drvDrive->currentIndex();
            bool wasDisabled = false;
            atNextEventPoint([&] {
                QVERIFY(h.w->state().busy);
                if (c.disabled) wasDisabled = !c.disabled(h)->isEnabled();
                c.act(h);
            });
            QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
            if (c.disabled) {
                QVERIFY2(wasDisabled, c.name);
                QVERIFY2(h.count(busyText()) == 0, c.name);
            } else {
                QVERIFY2(h.count(busyText()) == 1, c.name);
                QVERIFY2(h.messages.front().icon == Icon::Exclamation, c.name);
            }
            // The scan went on undisturbed.
            QVERIFY2(h.has("Scan complete!", Icon::Information), c.name);
            QVERIFY2(h.entries() == expectedEntries(), c.name);
            QVERIFY2(h.w->isVisible(), c.name);
            QVERIFY2(h.w->drvDrive->currentIndex() == cardEntry, c.name);
            QVERIFY2(h.w->state().minResolution == 640, c.name);
            QVERIFY2(h.w->state().driveHandle.valid(), c.name);
        }
    }

    void advancedSettingsIsNotGuarded() {
        Harness h(cardPath());
        bool opened = false;
        // Set up before the scan, since the dialog opens inside the scan's own event handling. It
        // has to be closed from here: while a modal dialog is open, the code that opened it waits,
        // and the scan with it.
        whenModal<ui::SettingsDialog>([&](ui::SettingsDialog* d) {
            opened = true;
            QTest::mouseClick(d->OKButton, Qt::LeftButton);
        });
        atNextEventPoint([&] { QTest::mouseClick(h.w->Command4, Qt::LeftButton); });
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(opened);
        QCOMPARE(h.count(busyText()), 0);
        QCOMPARE(h.entries(), expectedEntries());
    }

    void cancelEndsARunningScan() {
        Harness h(cardPath());
        std::int64_t sectorAtCancel = 0;
        atNextEventPoint([&] {
            // Taken before the click, to prove where the cancel fell: above 0 the scan had begun,
            // and below noiseEndSector it had not yet come to a photo. The empty list further down
            // rests on this.
            sectorAtCancel = h.w->state().currentSector;
            QTest::mouseClick(h.w->Command2, Qt::LeftButton);
        });
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(sectorAtCancel > 0 && sectorAtCancel < card_.noiseEndSector);
        // Not "Scan complete!": it says it was cancelled, and the bar keeps where it stopped.
        QVERIFY(!h.has("Scan complete!", Icon::Information));
        QVERIFY(h.has("Scan cancelled.", Icon::Information));
        QVERIFY(h.entries().isEmpty());  // every photo lies after the noise, beyond the cancel
        QVERIFY(!h.w->state().busy);
        QVERIFY2(h.w->pbProgress->text().startsWith("Cancelled at "), qPrintable(h.w->pbProgress->text()));
        // A new scan after the cancel runs to its end.
        h.messages.clear();
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QCOMPARE(h.entries(), expectedEntries());
    }

    // What a Cancel says about resuming agrees with what it leaves in the folder: a session there
    // to resume from when the scan had a destination folder to keep one in, none otherwise.
    void cancelSaysTruthfullyWhetherTheScanCanResume_data() {
        QTest::addColumn<bool>("folder");
        QTest::newRow("with a destination folder") << true;
        QTest::newRow("without one") << false;
    }
    void cancelSaysTruthfullyWhetherTheScanCanResume() {
        QFETCH(bool, folder);
        Harness h(cardPath());
        QTemporaryDir out;
        if (folder) h.w->state().destinationFolder = out.path().toStdString() + "/";
        QStringList details;
        h.w->setMessageSink([&](const QString& text, Icon icon, const QString& detail) {
            h.messages.push_back({text, icon});
            details << detail;
        });
        atNextEventPoint([&] { QTest::mouseClick(h.w->Command2, Qt::LeftButton); });
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(h.has("Scan cancelled.", Icon::Information));
        const QString said = details.join('\n');
        const bool kept = QFileInfo::exists(out.path() + "/quarrix.session");
        QCOMPARE(kept, folder);
        QVERIFY2(said.contains(kept ? "Scan offers to resume it from where it stopped."
                                    : "Scan starts it again from the beginning."),
                 qPrintable(said));
        QVERIFY2(said.startsWith("The scan stopped at sector "), qPrintable(said));
    }

    // While a scan runs the bar names what it does, with the rate and the time left once they can be
    // told, and is full only when the scan has ended.
    void theBarNamesThePhaseAndIsFullOnlyAtTheEnd() {
        Harness h(cardPath());
        QStringList texts;
        double most = 0;
        QTimer look;
        look.setInterval(0);
        QObject::connect(&look, &QTimer::timeout, [&] {
            // Until the scan says it is complete; from then on the bar says so too.
            if (!h.w->state().busy || h.w->pbProgress->text().isEmpty() ||
                h.has("Scan complete!", Icon::Information))
                return;
            if (texts.isEmpty() || texts.last() != h.w->pbProgress->text()) texts << h.w->pbProgress->text();
            most = std::max(most, h.w->pbProgress->fraction());
        });
        look.start();
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        look.stop();
        QVERIFY(h.has("Scan complete!", Icon::Information));
        QVERIFY(!texts.isEmpty());
        for (const QString& t : texts)
            QVERIFY2(t == "Starting the scan .." || t.startsWith("Reading the card .. ") ||
                         t.startsWith("Checking the last files read") ||
                         t.startsWith("Putting photos in pieces together"),
                     qPrintable(t));
        QVERIFY2(!texts.join('\n').contains("100%"), qPrintable(texts.join('\n')));
        QVERIFY(most < 1.0);
        QVERIFY(h.w->pbProgress->text().isEmpty());  // cleared once done
        // While "Scan complete!" is up, the bar is full and says so.
        QString atMessage;
        double fullAtMessage = 0;
        h.onMessage = [&](const Message& m) {
            if (m.text != "Scan complete!") return;
            atMessage = h.w->pbProgress->text();
            fullAtMessage = h.w->pbProgress->fraction();
        };
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QCOMPARE(atMessage, QString("Scan complete 100%"));
        QCOMPARE(fullAtMessage, 1.0);
    }

    void timeLeftReadsAsTheCommandLinesDoes_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("under a second") << 0.4 << "1 s left";
        QTest::newRow("seconds") << 59.0 << "59 s left";
        QTest::newRow("a minute and a bit") << 61.0 << "2 min left";
        QTest::newRow("64 GB at 20 MB/s") << 64e9 / 20e6 << "54 min left";
        QTest::newRow("an hour") << 3600.0 << "1 h 00 min left";
        QTest::newRow("hours") << 3 * 3600.0 + 5 * 60 << "3 h 05 min left";
    }
    void timeLeftReadsAsTheCommandLinesDoes() {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(ui::WindowHost::timeLeftText(seconds), text);
    }

    void cancelDuringSaveSelectedStopsAfterTheFileInProgress() {
        Harness h(cardPath());
        QTemporaryDir out;
        h.folderAnswer = out.path();
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QTest::mouseClick(h.w->CmdSelectAll, Qt::LeftButton);
        // NoUpdate makes the first entry current and leaves all three selected; the default would
        // select this one alone, and then a save of one file would prove nothing about the cancel.
        h.w->LstFiles->setCurrentRow(0, QItemSelectionModel::NoUpdate);
        h.messages.clear();
        // Acts at the first event point within the save. The file being written is still finished,
        // so one of the three selected is saved and counted.
        atNextEventPoint([&] { QTest::mouseClick(h.w->Command2, Qt::LeftButton); });
        QTest::mouseClick(h.w->CmdSave, Qt::LeftButton);
        QVERIFY(h.has("Done saving 1 file(s).", Icon::None));
        QCOMPARE(QDir(out.path()).entryList({"*.JPG"}, QDir::Files).size(), 1);
        QVERIFY(!h.w->state().busy);
        // The picker's folder without its separator got one.
        QCOMPARE(QString::fromStdString(h.w->state().destinationFolder), out.path() + "/");
    }

    void cancelWithNothingRunningOnlyClearsTheBar() {
        Harness h(cardPath());
        // Values are fixed-point numbers in which kFixedOne stands for 1, so this is 500 of 2000,
        // or 0.25 on the bar.
        h.w->pbUpdate(500 * kFixedOne, 2000 * kFixedOne, "Scanning ..");
        QCOMPARE(h.w->pbProgress->text(), QString("Scanning .. 25%"));
        QCOMPARE(h.w->pbProgress->fraction(), 0.25);
        h.w->pbUpdate(2001 * kFixedOne, 2000 * kFixedOne, "Scanning ..");
        QCOMPARE(h.w->pbProgress->text(), QString("Scanning .. 25%"));  // beyond the total: nothing drawn
        // The button is disabled with nothing to cancel; Esc still clears the bar.
        QVERIFY(!h.w->Command2->isEnabled());
        h.w->cancelClicked();
        QVERIFY(h.w->pbProgress->text().isEmpty());
        QVERIFY(h.messages.empty());
    }

    void clusterListMarksTheBlocksUsedAndTestLeavesOutTheDeselected() {
        Harness h(cardPath());
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QCOMPARE(h.entries().size(), 3);
        const Photo& photo = card_.photos[1];
        clickEntry(*h.w, 1);
        h.messages.clear();
        QTest::mouseDClick(h.w->Picture1, Qt::LeftButton);
        QCOMPARE(h.messages.size(), std::size_t{1});
        QCOMPARE(h.messages[0].text, ui::MainWindow::clusterWarningText());
        QCOMPARE(h.messages[0].icon, Icon::Exclamation);
        QVERIFY(h.w->FrmClusList->isVisible());

        // One-sector blocks: the walk enters every block from the one holding the scan data's start
        // to the one holding the byte before the end marker.
        const int B = 512;
        // Position of the DA byte within the photo; the sums below are made from it.
        const std::size_t da = daPosition(photo.bytes);
        const std::size_t last = photo.bytes.size() - 3;
        std::vector<int> expected;
        // Entry k stands for the photo's bytes from k * 512 to k * 512 + 511. The division rounds
        // up to the first block boundary at or after the DA: da = 700 gives (700 + 511) / 512 = 2,
        // byte 1024. With a photo of 2000 bytes, last is 1997, so entry 3 (byte 1536) belongs and
        // entry 4 (byte 2048) does not: {2, 3}.
        for (std::size_t k = (da + B - 1) / B; k * B <= last; ++k)
            if (k >= 1) expected.push_back(static_cast<int>(k));
        ui::ClusterListModel* m = h.w->clusterModel();
        // One entry per block of the maximum file size (100 MB by default).
        QCOMPARE(m->count(), 104857600 / B);
        QVERIFY(m->selectedEntries() == expected);
        // A copy, because Test further down replaces the rebuilt file in the state. Only the first
        // rebuiltLength bytes of the buffer belong to it.
        const std::vector<std::uint8_t> full(h.w->state().rebuilt.begin(),
                                             h.w->state().rebuilt.begin() + h.w->state().rebuiltLength);

        // The second double click shows no warning again.
        QTest::mouseDClick(h.w->Picture1, Qt::LeftButton);
        QCOMPARE(h.messages.size(), std::size_t{1});

        // Space on entry 2 unticks it; Test rebuilds without block 2's bytes.
        h.w->ListClusters->setFocus();
        // Rows count from 0 and entries from 1, so row 1 is entry 2. It must be ticked at this
        // point, as Space would otherwise tick it.
        h.w->ListClusters->setCurrentIndex(m->index(1));
        QTest::keyClick(h.w->ListClusters, Qt::Key_Space);
        QVERIFY(!m->isSelected(1));
        QTest::mouseClick(h.w->Command9, Qt::LeftButton);
        const ScanState& s = h.w->state();
        const std::vector<std::uint8_t> got(s.rebuilt.begin(), s.rebuilt.begin() + s.rebuiltLength);
        // The header in the rebuilt file can differ in length from the photo's, so the DA is found
        // from the end, behind which both are equally long. With a photo of 20000 bytes, da = 700
        // and 19500 rebuilt bytes, it lies at 19500 - 19300 = 200.
        const std::size_t hdr = full.size() - (photo.bytes.size() - da);  // rebuilt index of the DA
        // Byte p of the photo, from the DA on, stands at hdr + p - da. With hdr = 200 and da = 700
        // the copy stops at 200 + 1024 - 700 = 524 and goes on at 1036, which leaves out the 512
        // bytes of block 2.
        std::vector<std::uint8_t> want(full.begin(), full.begin() + static_cast<long>(hdr + 2 * B - da));
        want.insert(want.end(), full.begin() + static_cast<long>(hdr + 3 * B - da), full.end());
        QCOMPARE(got.size(), want.size());
        QVERIFY(got == want);
        QVERIFY(!m->isSelected(1));  // Test keeps the user's choice
        // The click on Test does not take the keyboard away from the list, so Space can go on
        // changing entries.
        QVERIFY(h.w->ListClusters->hasFocus());

        // List marks the automatic choice again; "x" hides and empties the list.
        QTest::mouseClick(h.w->Command10, Qt::LeftButton);
        QVERIFY(m->selectedEntries() == expected);
        QTest::mouseClick(h.w->Command7, Qt::LeftButton);
        QVERIFY(h.w->FrmClusList->isHidden());
        QCOMPARE(m->count(), 0);
    }

    // The name follows the same pattern as with Save selected. Here it is enough that the file
    // exists; the pixels of saved files are compared in saveSelectedWritesTheSelectedFiles.
    void clusterSaveWritesTheFileAsDisplayed() {
        Harness h(cardPath());
        QTemporaryDir out;
        h.folderAnswer = out.path() + "/";
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        clickEntry(*h.w, 0);
        QTest::mouseDClick(h.w->Picture1, Qt::LeftButton);
        h.messages.clear();
        QTest::mouseClick(h.w->Command8, Qt::LeftButton);
        QVERIFY(h.has("File saved.", Icon::Information));
        const QString name = out.path() + "/ " + QString::number(card_.photos[0].startSector) + ".JPG";
        QVERIFY(QFileInfo::exists(name));
    }

    // Closing the window (its close button or Ctrl+Q) while a scan runs asks once; yes stops the
    // scan as Cancel does, keeps what was saved whole, and closes; no lets the scan go on.
    void closingDuringAScanAsksFirst_data() {
        QTest::addColumn<bool>("byKey");
        QTest::addColumn<bool>("yes");
        QTest::newRow("close, no") << false << false;
        QTest::newRow("close, yes") << false << true;
        QTest::newRow("Ctrl+Q, no") << true << false;
        QTest::newRow("Ctrl+Q, yes") << true << true;
    }
    void closingDuringAScanAsksFirst() {
        QFETCH(bool, byKey);
        QFETCH(bool, yes);
        Harness h(cardPath());
        QTemporaryDir out;
        h.folderAnswer = out.path() + "/";
        clickCheck(h.w->ChkAutoSave);
        QStringList questions;
        h.w->setQuestionAsker([&](const QString& q) {
            questions << q;
            return yes;
        });
        QApplication::setActiveWindow(h.w.get());
        QVERIFY(QTest::qWaitForWindowActive(h.w.get()));
        atNextEventPoint([&] {
            QVERIFY(h.w->state().busy);
            if (byKey)
                QTest::keySequence(h.w.get(), QKeySequence(Qt::CTRL | Qt::Key_Q));
            else
                h.w->close();
            // A second close while the scan winds down asks nothing more.
            if (yes) h.w->close();
        });
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QCOMPARE(questions, QStringList{"Stop the scan and quit?"});
        if (!yes) {
            QVERIFY(h.has("Scan complete!", Icon::Information));
            QCOMPARE(h.entries(), expectedEntries());
            QVERIFY(h.w->isVisible());
            return;
        }
        QTRY_VERIFY(!h.w->isVisible());
        QVERIFY(!h.w->state().driveHandle.valid());
        QVERIFY(!h.has("Scan complete!", Icon::Information));
        // Whatever the scan saved before it stopped is whole: nothing is left half-written.
        for (const QFileInfo& f : QDir(out.path()).entryInfoList({"*.JPG"}, QDir::Files)) {
            QFile file(f.filePath());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            QVERIFY2(bytes.startsWith("\xFF\xD8") && bytes.endsWith("\xFF\xD9"), qPrintable(f.fileName()));
        }
    }

    void closingWhenIdleAsksNothing() {
        Harness h(cardPath());
        int asked = 0;
        h.w->setQuestionAsker([&](const QString&) { return ++asked, false; });
        QVERIFY(h.w->close());
        QCOMPARE(asked, 0);
        QVERIFY(!h.w->state().driveHandle.valid());
    }

    void driveEntriesShowWhole() {
        // Images without a file system, under a short and a long name: the closed list shows the
        // entry whole, and the open list shows every entry whole.
        Harness h;
        for (const QString& name :
             {QString("zeros.img"), QString("camera-card-from-the-drawer-2024-summer.img")}) {
            const QString path = dir_.path() + "/" + name;
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(8 * 1024 * 1024));
            f.close();
            whenModal<ui::OverrideDialog>([](ui::OverrideDialog* d) { d->reject(); });
            QVERIFY(h.w->openImage(path));
            QCoreApplication::processEvents();
            const QString text = h.w->drvDrive->currentText();
            QCOMPARE(text, name + "  (no file system, 8.0 MB)");
            const QString shown = h.w->drvDrive->shownText();
            if (name.size() < 20)
                QCOMPARE(shown, text);
            else
                QVERIFY2(shown.startsWith("camera-") && shown.endsWith("(no file system, 8.0 MB)") &&
                             shown.contains(QChar(0x2026)),
                         qPrintable(shown));
            const int need = h.w->drvDrive->fontMetrics().horizontalAdvance(text);
            QVERIFY(h.w->drvDrive->view()->minimumWidth() >= need);
            QCOMPARE(
                h.w->drvDrive->itemData(h.w->drvDrive->currentIndex(), Qt::ToolTipRole).toString().isEmpty(),
                false);
        }
    }

    // A drive of no known file system sends the user to Override: Override is there to be used, while
    // the message is up and after it, whether the dialog it opens is cancelled or not.
    void overrideIsAvailableWhenAMessageNamesIt() {
        Harness h;
        const QString path = dir_.path() + "/no-file-system.img";
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(4 * 1024 * 1024));
        f.close();
        QStringList named;
        h.onMessage = [&](const Message& m) {
            if (m.text.contains("'Override'")) named << (h.w->Command1->isEnabled() ? "enabled" : "disabled");
        };
        whenModal<ui::OverrideDialog>([](ui::OverrideDialog* d) { d->reject(); });
        QVERIFY(h.w->openImage(path));
        QCOMPARE(named, QStringList{"enabled"});
        QVERIFY(h.w->Command1->isEnabled());
        QVERIFY(!h.w->Step_3->isEnabled());
        QVERIFY(h.w->Step_3->toolTip().contains("Override"));
    }

    void anUnreadableSourceSaysSoWithItsReason() {
        Harness h;
        h.messages.clear();
        const int before = h.w->drvDrive->count();
        QVERIFY(!h.w->openImage(dir_.path() + "/no-such.img"));
        QCOMPARE(h.messages.size(), std::size_t{1});
        QCOMPARE(h.messages[0].text, QString("Error opening disk!"));
        QCOMPARE(h.messages[0].icon, Icon::Error);
        // A source that could not be opened leaves no entry behind in the drive list.
        QCOMPARE(h.w->drvDrive->count(), before);
    }

    void overrideCancelRestoresAndOkRecomputes() {
        Harness h(cardPath());
        ScanState& s = h.w->state();
        const auto start = s.startSector;
        const auto area = s.scanArea;
        const QString label3 = h.w->Label3->text(), tip3 = h.w->Label3->toolTip();
        h.w->ChkFreeSpace->setEnabled(true);
        h.w->ChkFreeSpace->setChecked(true);

        // Pick "32 GB" with the keyboard, then Cancel.
        whenModal<ui::OverrideDialog>([&](ui::OverrideDialog* d) {
            QVERIFY(!d->Frame3->isEnabled());
            QVERIFY(!d->Check1->isChecked());
            QCOMPARE(d->OverSS->text(), QString::number(start));
            QCOMPARE(d->ComboOverRide->currentText(), QString("1"));
            for (int i = 0; i < 6; ++i) QTest::keyClick(d->ComboUsrInputSize, Qt::Key_Down);
            QCOMPARE(d->ComboUsrInputSize->currentText(), QString("32 GB"));
            // The pick shows in the dialog; the window's scan area waits for OK.
            QCOMPARE(s.scanArea, area);
            QCOMPARE(h.w->Label3->text(), label3);
            QCOMPARE(h.w->Label3->toolTip(), tip3);
            QCOMPARE(d->Label2->text(), QString("Currently 32GB."));
            QTest::mouseClick(d->cmdCancel, Qt::LeftButton);
        });
        QTest::mouseClick(h.w->Command1, Qt::LeftButton);
        QCOMPARE(s.scanArea, area);
        QCOMPARE(s.startSector, start);
        QCOMPARE(h.w->Label3->text(), label3);
        QCOMPARE(h.w->Label3->toolTip(), tip3);
        QVERIFY(h.w->ChkFreeSpace->isChecked());
        QVERIFY(h.w->overrideDialog()->isHidden());

        // Escape is Cancel too.
        whenModal<ui::OverrideDialog>([&](ui::OverrideDialog* d) { QTest::keyClick(d, Qt::Key_Escape); });
        QTest::mouseClick(h.w->Command1, Qt::LeftButton);
        QCOMPARE(s.scanArea, area);

        // OK with a start sector one higher: the block count keeps its fraction, free space goes off.
        whenModal<ui::OverrideDialog>([&](ui::OverrideDialog* d) {
            clickCheck(d->Check1);
            QVERIFY(d->Frame3->isEnabled());
            d->OverSS->selectAll();
            QTest::keyClicks(d->OverSS, QString::number(start + 1));
            QTest::mouseClick(d->cmdOK, Qt::LeftButton);
        });
        QTest::mouseClick(h.w->Command1, Qt::LeftButton);
        QCOMPARE(s.startSector, start + 1);
        QCOMPARE(s.blockCount, toFixed(static_cast<double>(area - start - 1)));
        QCOMPARE(h.w->Label1->text(), QString("start: %1").arg(start + 1));
        QVERIFY(!h.w->ChkFreeSpace->isChecked());
        QVERIFY(!h.w->ChkFreeSpace->isEnabled());

        // A start sector that is no number is refused and the dialog stays open.
        bool stayedOpen = false;
        whenModal<ui::OverrideDialog>([&](ui::OverrideDialog* d) {
            d->OverSS->setText("abc");
            QTest::mouseClick(d->cmdOK, Qt::LeftButton);
            stayedOpen = d->isVisible();
            QTest::mouseClick(d->cmdCancel, Qt::LeftButton);
        });
        h.messages.clear();
        QTest::mouseClick(h.w->Command1, Qt::LeftButton);
        QVERIFY(stayedOpen);
        QCOMPARE(h.messages.size(), std::size_t{1});
        QCOMPARE(s.startSector, start + 1);
    }
};

// Supplies main() with the application object the widgets need, and runs the private slots. The
// include after it brings in the code moc makes for the class, needed here because a class with
// Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
