// The window as a user of photo programs expects it: the keyboard drives the preview, selection
// as in file managers, actions enabled only when they can act, the list's columns and sorting, the
// grid's zoom, the manual at hand, labels that never tell of another file or source.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>
#include <map>

#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/real_cards.h"
#include "tests/fixtures/real_photos.h"
#include "tests/ui/ui_harness.h"
#include "ui/canvas_widgets.h"
#include "ui/cluster_list_model.h"
#include "ui/file_list.h"
#include "ui/file_panel.h"
#include "ui/help_window.h"
#include "ui/settings_dialog.h"
#include "ui/thumbnails.h"

using namespace quarrix;
using namespace quarrix::uitest;

namespace {

QString dimensionsOf(const Photo& p) {
    std::vector<std::uint8_t> rgb;
    int w = 0, h = 0;
    fixtures::decodePixels(p.bytes, rgb, w, h);
    return QString::fromUtf8("Dimensions: %1 \u00d7 %2").arg(w).arg(h);
}

QList<int> selectedRows(const ui::FileList* list) {
    QList<int> rows;
    for (const QModelIndex& i : list->selectionModel()->selectedRows()) rows << i.row();
    std::sort(rows.begin(), rows.end());
    return rows;
}

struct Refuser : disk::WriteGuard {
    std::string refusal(const std::string& path) const override { return path + " lies on the source"; }
};

}  // namespace

class TestWindowBehaviour : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    TestCard card_;
    QString cardPath() const { return QString::fromStdString(card_.path); }

    // The photo listed in a row (the list is sorted by start sector, the card's order).
    const Photo& photoAt(const Harness& h, int row) const {
        const QString entry = h.w->LstFiles->item(row)->text();
        for (const Photo& p : card_.photos)
            if (QString::number(p.startSector) == entry) return p;
        return card_.photos.front();
    }

private slots:
    void initTestCase() {
        ui::useDotDecimalSeparator();
        QVERIFY(dir_.isValid());
        card_ = TestCard::make(dir_.path().toStdString());
        if (!card_.error.empty()) QSKIP(card_.error.c_str());
        QVERIFY(QFile::copy(cardPath(), cardPath() + ".copy"));
    }

    // Keys in the list and in the grid, from a first entry made current by a click.
    void keysDriveThePreviewAndTheSelection_data() {
        QTest::addColumn<bool>("grid");
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<int>("current");
        QTest::addColumn<QList<int>>("selected");
        const QList<int> none;
        QTest::newRow("list: Down") << false << QList<int>{Qt::Key_Down} << 1 << QList<int>{1};
        QTest::newRow("list: End") << false << QList<int>{Qt::Key_End} << 2 << QList<int>{2};
        QTest::newRow("list: Down, Up")
            << false << QList<int>{Qt::Key_Down, Qt::Key_Up} << 0 << QList<int>{0};
        QTest::newRow("list: Space unselects") << false << QList<int>{Qt::Key_Space} << 0 << none;
        QTest::newRow("list: Space twice")
            << false << QList<int>{Qt::Key_Space, Qt::Key_Space} << 0 << QList<int>{0};
        QTest::newRow("grid: Right") << true << QList<int>{Qt::Key_Right} << 1 << QList<int>{1};
        QTest::newRow("grid: End") << true << QList<int>{Qt::Key_End} << 2 << QList<int>{2};
        QTest::newRow("grid: Space unselects") << true << QList<int>{Qt::Key_Space} << 0 << none;
    }
    void keysDriveThePreviewAndTheSelection() {
        QFETCH(bool, grid);
        QFETCH(QList<int>, keys);
        QFETCH(int, current);
        QFETCH(QList<int>, selected);
        Harness h(cardPath());
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QCOMPARE(h.w->LstFiles->count(), 3);
        if (grid) h.w->filePanel()->showPictures(true);
        QAbstractItemView* view = grid ? static_cast<QAbstractItemView*>(h.w->Gallery) : h.w->LstFiles;
        QApplication::setActiveWindow(h.w.get());
        view->setFocus();
        h.w->LstFiles->setCurrentRow(0);
        QCOMPARE(h.w->LblDimensions->text(), dimensionsOf(photoAt(h, 0)));
        for (int k : keys) QTest::keyClick(view, static_cast<Qt::Key>(k));
        QCOMPARE(h.w->LstFiles->currentRow(), current);
        QCOMPARE(selectedRows(h.w->LstFiles), selected);
        // The preview, its labels and the counter follow.
        QCOMPARE(h.w->LblDimensions->text(), dimensionsOf(photoAt(h, current)));
        QVERIFY2(h.w->LblHex->text().startsWith("First bytes: FF D8"), qPrintable(h.w->LblHex->text()));
        QCOMPARE(h.w->state().rebuilt.size() > 2, true);
        QCOMPARE(h.w->LblSelected->text(),
                 selected.isEmpty() ? QString() : QString("Selected: %1").arg(selected.size()));
        QVERIFY(h.messages.size() == 1);  // "Scan complete!" only

        // Enter opens the cluster list of the current file, as a double click on the preview does.
        QTest::keyClick(view, Qt::Key_Return);
        QVERIFY(h.w->FrmClusList->isVisible());
        QVERIFY(h.w->clusterModel()->selectedEntries().size() > 0);
        // With it open, moving on marks the clusters of the next file shown.
        const std::vector<int> before = h.w->clusterModel()->selectedEntries();
        h.w->LstFiles->setCurrentRow(current == 0 ? 1 : 0);
        QVERIFY(h.w->clusterModel()->selectedEntries().size() > 0);
        QVERIFY(h.w->clusterModel()->selectedEntries() != before);
    }

    // Clicks as in file managers and photo browsers, in the list and in the grid.
    void clicksSelectAsInFileManagers_data() {
        QTest::addColumn<bool>("grid");
        QTest::addColumn<QList<int>>("rows");
        QTest::addColumn<QList<int>>("mods");
        QTest::addColumn<QList<int>>("selected");
        const int none = 0, ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier;
        for (bool grid : {false, true}) {
            const char* v = grid ? "grid: " : "list: ";
            QTest::newRow(qPrintable(QString(v) + "click, click selects one"))
                << grid << QList<int>{0, 2} << QList<int>{none, none} << QList<int>{2};
            QTest::newRow(qPrintable(QString(v) + "Ctrl+click adds"))
                << grid << QList<int>{0, 2} << QList<int>{none, ctrl} << QList<int>{0, 2};
            QTest::newRow(qPrintable(QString(v) + "Ctrl+click toggles off"))
                << grid << QList<int>{0, 2, 2} << QList<int>{none, ctrl, ctrl} << QList<int>{0};
            QTest::newRow(qPrintable(QString(v) + "Shift+click extends"))
                << grid << QList<int>{0, 2} << QList<int>{none, shift} << QList<int>{0, 1, 2};
        }
    }
    void clicksSelectAsInFileManagers() {
        QFETCH(bool, grid);
        QFETCH(QList<int>, rows);
        QFETCH(QList<int>, mods);
        QFETCH(QList<int>, selected);
        Harness h(cardPath());
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        if (grid) {
            h.w->filePanel()->showPictures(true);
            QCoreApplication::processEvents();
        }
        for (int i = 0; i < rows.size(); ++i) {
            const auto m = static_cast<Qt::KeyboardModifiers>(mods[i]);
            if (grid) {
                const QRect r = h.w->Gallery->visualRect(h.w->Gallery->model()->index(rows[i], 0));
                QTest::mouseClick(h.w->Gallery->viewport(), Qt::LeftButton, m, r.center());
            } else {
                QTest::mouseClick(
                    h.w->LstFiles->viewport(), Qt::LeftButton, m,
                    h.w->LstFiles->visualItemRect(h.w->LstFiles->item(rows[i])).topLeft() + QPoint(10, 4));
            }
        }
        QCOMPARE(selectedRows(h.w->LstFiles), selected);
        QCOMPARE(h.w->LblSelected->text(), QString("Selected: %1").arg(selected.size()));
        QCOMPARE(h.w->LstFiles->currentRow(), rows.last());
        QCOMPARE(h.w->LblDimensions->text(), dimensionsOf(photoAt(h, rows.last())));
    }

    // Which actions can be used in each state of the window.
    void actionsAreEnabledOnlyWhenTheyCanAct_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("enabled");  // the buttons enabled, by name; the others are disabled
        QTest::newRow("no source") << "none"
                                   << "Command3 CmdOpenImage CmdBrowse";
        QTest::newRow("a card, not scanned") << "card"
                                             << "Step_3 Command1 Command3 CmdOpenImage CmdBrowse";
        QTest::newRow("scanned, none selected")
            << "scanned"
            << "Step_3 Command1 Command3 CmdOpenImage CmdBrowse CmdSelectAll";
        QTest::newRow("one selected")
            << "one"
            << "Step_3 Command1 Command3 CmdOpenImage CmdBrowse CmdSelectAll CmdDeselectAll CmdSave";
        QTest::newRow("all selected")
            << "all"
            << "Step_3 Command1 Command3 CmdOpenImage CmdBrowse CmdDeselectAll CmdSave";
        QTest::newRow("one selected, auto save")
            << "autosave"
            << "Step_3 Command1 Command3 CmdOpenImage CmdBrowse CmdSelectAll CmdDeselectAll CmdSave";
        QTest::newRow("scanning") << "scanning"
                                  << "Command2";
        QTest::newRow("saving") << "saving"
                                << "Command2";
    }
    // "Original names" in the settings: Save selected writes each photo under the name the card gives it.
    void originalNamesSaveUnderTheCardsNames() {
        Harness h(cardPath());
        QTemporaryDir out;
        h.folderAnswer = out.path();
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QCOMPARE(h.w->LstFiles->count(), int(card_.photos.size()));
        h.w->settings()->ChkOriginalNames->setChecked(true);
        QTest::mouseClick(h.w->CmdSelectAll, Qt::LeftButton);
        QTest::mouseClick(h.w->CmdSave, Qt::LeftButton);
        for (const Photo& p : card_.photos) {
            const std::string path = out.path().toStdString() + "/" + p.name;
            const std::vector<std::uint8_t> saved = fixtures::readFileBytes(path);
            QVERIFY2(saved.size() > 2 && saved[0] == 0xFF && saved[1] == 0xD8, path.c_str());
            QVERIFY(!QFileInfo::exists(out.path() + "/ " + QString::number(p.startSector) + ".JPG"));
        }
    }

    void actionsAreEnabledOnlyWhenTheyCanAct() {
        QFETCH(QString, state);
        QFETCH(QString, enabled);
        Harness h(state == "none" ? QString() : cardPath());
        QTemporaryDir out;
        h.folderAnswer = out.path();
        QStringList seen;
        auto look = [&] {
            seen.clear();
            for (const char* name : {"Step_3", "Command2", "Command1", "Command3", "CmdOpenImage",
                                     "CmdBrowse", "CmdSelectAll", "CmdDeselectAll", "CmdSave"}) {
                auto* b = h.w->findChild<QAbstractButton*>(name);
                QVERIFY2(b, name);
                if (b->isEnabled()) seen << name;
            }
        };
        if (state == "scanning") {
            atNextEventPoint(look);
            QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        } else {
            if (state != "none" && state != "card") QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
            if (state == "one" || state == "autosave" || state == "saving")
                QTest::mouseClick(
                    h.w->LstFiles->viewport(), Qt::LeftButton, {},
                    h.w->LstFiles->visualItemRect(h.w->LstFiles->item(0)).topLeft() + QPoint(10, 4));
            if (state == "all") QTest::mouseClick(h.w->CmdSelectAll, Qt::LeftButton);
            if (state == "autosave") clickCheck(h.w->ChkAutoSave);
            if (state == "saving") {
                atNextEventPoint(look);
                QTest::mouseClick(h.w->CmdSave, Qt::LeftButton);
            } else {
                look();
            }
        }
        QCOMPARE(seen.join(' '), enabled);
        if (state == "none") QVERIFY(h.w->Step_3->toolTip().contains("open an image"));
    }

    void columnsTellWhatIsKnownAndSort() {
        Harness h(cardPath());
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        ui::FileList* list = h.w->LstFiles;
        QCOMPARE(list->columnCount(), int(ui::FileItem::ColumnCount));
        QStringList headers;
        for (int c = 0; c < list->columnCount(); ++c) headers << list->headerItem()->text(c);
        QCOMPARE(headers, (QStringList{"Start sector", "Original name", "Dimensions", "Size", "State",
                                       "On card", "Saved"}));
        for (int r = 0; r < 3; ++r) {
            const ui::FileItem* it = list->item(r);
            const QString dims = dimensionsOf(photoAt(h, r)).mid(12);
            QCOMPARE(it->text(ui::FileItem::Dimensions), dims);
            QVERIFY(it->text(ui::FileItem::Size).endsWith(" KB"));
            QCOMPARE(it->text(ui::FileItem::State), QString("Whole"));
            // The photos are files of the card's file system: their blocks are in use.
            QCOMPARE(it->text(ui::FileItem::OnCard), QString("Live"));
            QCOMPARE(it->text(ui::FileItem::Saved), QString("Not saved yet"));
            // And its directory still names them.
            QVERIFY(!list->isColumnHidden(ui::FileItem::OriginalName));
            QCOMPARE(it->text(ui::FileItem::OriginalName), QString::fromStdString(photoAt(h, r).name));
            QVERIFY2(it->toolTip(ui::FileItem::Sector)
                         .contains("Entry on the card: " + QString::fromStdString(photoAt(h, r).name)),
                     qPrintable(it->toolTip(ui::FileItem::Sector)));
            QVERIFY(it->toolTip(ui::FileItem::Sector).contains("Modified "));
        }
        // Sorting by pixels: 900x600 < 1024x768 < 800x1000; the grid shows the same order.
        list->header()->setSortIndicator(ui::FileItem::Dimensions, Qt::AscendingOrder);
        QCoreApplication::processEvents();
        QStringList order, gridOrder;
        for (int r = 0; r < 3; ++r) {
            order << list->item(r)->text(ui::FileItem::Dimensions);
            gridOrder << h.w->Gallery->model()->index(r, 0).data().toString();
        }
        QCOMPARE(order,
                 (QStringList{QString::fromUtf8("900 \u00d7 600"), QString::fromUtf8("1024 \u00d7 768"),
                              QString::fromUtf8("800 \u00d7 1000")}));
        QCOMPARE(gridOrder, h.entries());
        // Back to sectors, descending, and a click still shows the file it names.
        list->header()->setSortIndicator(ui::FileItem::Sector, Qt::DescendingOrder);
        QCOMPARE(h.entries().first(), QString::number(card_.photos.back().startSector));
        list->setCurrentRow(0);
        QCOMPARE(h.w->LblDimensions->text(), dimensionsOf(card_.photos.back()));
    }

    void statesShowInTheListAndTheGrid_data() {
        QTest::addColumn<bool>("cut");
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<bool>("together");
        QTest::addColumn<bool>("partial");
        QTest::addColumn<QString>("state");
        QTest::newRow("whole") << false << false << false << false << "Whole";
        QTest::newRow("cut short") << true << false << false << false << "Cut short";
        QTest::newRow("unreadable") << false << true << false << false << "Unreadable sectors";
        QTest::newRow("put together") << false << false << true << false << "Put together";
        QTest::newRow("partial and cut") << true << false << false << true << "Partial, Cut short";
    }
    void statesShowInTheListAndTheGrid() {
        QFETCH(bool, cut);
        QFETCH(bool, unreadable);
        QFETCH(bool, together);
        QFETCH(bool, partial);
        QFETCH(QString, state);
        ui::FileList list;
        ui::FileItem* whole = list.addItem("900");
        ui::FileItem* it = list.addItem("100");
        ui::FileFacts f;
        f.width = 640;
        f.height = 480;
        f.bytes = 100000;
        f.cutShort = cut;
        f.unreadable = unreadable;
        f.putTogether = together;
        f.partial = partial;
        it->setFacts(f);
        QCOMPARE(it->text(ui::FileItem::State), state);
        QCOMPARE(it->data(ui::FileItem::Sector, ui::FileItem::kStateRole).toString(), state);
        QCOMPARE(it->data(ui::FileItem::Sector, ui::FileItem::kAttentionRole).toBool(), state != "Whole");
        QCOMPARE(it->toolTip(ui::FileItem::Sector).isEmpty(), state == "Whole");
        // By state the troubled ones come last, whole files first; ties keep the card's order.
        list.sortByColumn(ui::FileItem::State, Qt::AscendingOrder);
        QCOMPARE(list.item(0)->text(), state == "Whole" ? QString("100") : QString("900"));
        (void)whole;
    }

    // The list puts each row in its place as it comes, in the order it is sorted by, and moves a row
    // whose facts change; the current row stays current.
    void listRowsGoInTheirPlace_data() {
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("order");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("sector, ascending") << int(ui::FileItem::Sector) << int(Qt::AscendingOrder)
                                           << QStringList{"100", "300", "500", "700", "900"};
        QTest::newRow("sector, descending") << int(ui::FileItem::Sector) << int(Qt::DescendingOrder)
                                            << QStringList{"900", "700", "500", "300", "100"};
        // Sizes 5, 3, 3, 1, 4 (by sector 100 .. 900): ties keep the card's order.
        QTest::newRow("size, ascending") << int(ui::FileItem::Size) << int(Qt::AscendingOrder)
                                         << QStringList{"700", "300", "500", "900", "100"};
        QTest::newRow("size, descending") << int(ui::FileItem::Size) << int(Qt::DescendingOrder)
                                          << QStringList{"100", "900", "500", "300", "700"};
    }
    void listRowsGoInTheirPlace() {
        QFETCH(int, column);
        QFETCH(int, order);
        QFETCH(QStringList, expected);
        ui::FileList list;
        list.header()->setSortIndicator(column, Qt::SortOrder(order));
        const std::map<QString, qint64> sizes{{"100", 5}, {"300", 3}, {"500", 3}, {"700", 1}, {"900", 4}};
        for (const char* entry : {"500", "900", "100", "700", "300"}) {
            auto* item = new ui::FileItem(entry);
            ui::FileFacts f;
            f.bytes = sizes.at(entry) << 20;
            item->setFacts(f);
            list.addItem(item);
        }
        auto rows = [&] {
            QStringList out;
            for (int r = 0; r < list.count(); ++r) out << list.item(r)->text();
            return out;
        };
        QCOMPARE(rows(), expected);
        // The smallest file grows past every other, and the first by sector past it: both move.
        list.setCurrentRow(expected.indexOf("700"));
        ui::FileItem* grown = list.find("700");
        ui::FileFacts f = grown->facts();
        f.bytes = std::int64_t{9} << 20;
        grown->setFacts(f);
        QCOMPARE(list.currentFile(), grown);
        if (column == ui::FileItem::Size) {
            QCOMPARE(rows().indexOf("700"), order == Qt::AscendingOrder ? 4 : 0);
            QStringList rest = rows();
            rest.removeAll("700");
            QStringList expectedRest = expected;
            expectedRest.removeAll("700");
            QCOMPARE(rest, expectedRest);
        } else {
            QCOMPARE(rows(), expected);
        }
    }

    void thumbnailsZoomAndStaySharp() {
        Harness h(cardPath());
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        h.w->filePanel()->showPictures(true);
        QCoreApplication::processEvents();
        ui::ThumbnailView* g = h.w->Gallery;
        QSlider* slider = h.w->filePanel()->SldThumbSize;
        QVERIFY(slider->isVisible());
        // Made at the pixel ratio for the largest zoom: never shown upscaled.
        QVERIFY(h.w->filePanel()->thumbnails()->side() >=
                qCeil(ui::ThumbnailView::kZoomWidths[ui::ThumbnailView::kZoomSteps - 1] *
                      qApp->devicePixelRatio()));
        const int before = g->gridSize().height();
        QTest::keyClick(g, Qt::Key_Plus, Qt::ControlModifier);
        QCOMPARE(g->zoom(), ui::ThumbnailView::kDefaultZoom + 1);
        QCOMPARE(slider->value(), g->zoom());
        QVERIFY(g->gridSize().height() > before);
        QWheelEvent down(QPointF(20, 20), g->viewport()->mapToGlobal(QPointF(20, 20)), {}, QPoint(0, -120),
                         Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(g->viewport(), &down);
        QApplication::sendEvent(g->viewport(), &down);
        QCOMPARE(g->zoom(), ui::ThumbnailView::kDefaultZoom - 1);
        slider->setValue(ui::ThumbnailView::kZoomSteps - 1);
        QCOMPARE(g->zoom(), ui::ThumbnailView::kZoomSteps - 1);
        // A panel narrower than one cell: the cells shrink, the grid never scrolls sideways.
        h.w->filePanel()->setMaximumWidth(200);
        QCoreApplication::processEvents();
        QVERIFY(g->gridSize().width() <= g->viewport()->width());
        QVERIFY(!g->horizontalScrollBar()->isVisible());
        QVERIFY(g->boxWidth() < ui::ThumbnailView::kZoomWidths[ui::ThumbnailView::kZoomSteps - 1]);
    }

    void helpShowsTheManualShippedWithTheProgram() {
        Harness h(cardPath());
        QStringList opened;
        h.w->setUrlOpener([&](const QString& url) { opened << url; });
        QApplication::setActiveWindow(h.w.get());
        QTest::keyClick(h.w.get(), Qt::Key_F1);
        ui::HelpWindow* help = h.w->helpWindow();
        QVERIFY(help->isVisible());
        const QString text = help->Browser->toPlainText();
        QVERIFY(text.contains("The window"));
        QVERIFY(text.contains("Resuming an interrupted scan"));
        QVERIFY(!text.contains("Benchmarks"));  // the users' part only
        QVERIFY(opened.isEmpty());              // nothing needs a browser
        // It opens at the part about the window: that heading is the first line in view.
        QCoreApplication::processEvents();
        QCOMPARE(help->Browser->cursorForPosition(QPoint(8, 8)).block().text(), QString("The window"));
        // No link to a home page that does not exist.
        QVERIFY(!h.w->Label8->isVisible() || !h.w->Label8->text().contains(".example."));
        help->hide();
        QTest::mouseClick(h.w->Label9, Qt::LeftButton);
        QVERIFY(help->isVisible());
    }

    void aFolderThatCannotBeOpenedIsSaid() {
        // The window's own opener, with no desktop to open a folder with (the offscreen platform).
        Harness h(cardPath());
        std::vector<QString> texts;
        h.w->setMessageSink([&](const QString& text, Icon, const QString&) { texts.push_back(text); });
        ui::MainWindow fresh;
        fresh.setMessageSink([&](const QString& text, Icon, const QString&) { texts.push_back(text); });
        fresh.state().destinationFolder = dir_.path().toStdString() + "/";
        fresh.openFolderClicked();
        if (texts.empty()) QSKIP("this desktop opened the folder");
        QVERIFY2(texts.back().startsWith("No file manager could be started to open "),
                 qPrintable(texts.back()));
    }

    void aFolderOnTheSourceIsRefused() {
        Harness h(cardPath());
        Refuser refuser;
        h.w->state().writeGuard = &refuser;
        h.folderAnswer = dir_.path();
        QTest::mouseClick(h.w->CmdBrowse, Qt::LeftButton);
        QVERIFY(h.w->state().destinationFolder.empty());
        QCOMPARE(h.messages.size(), std::size_t{1});
        QVERIFY(
            h.messages[0].text.startsWith("Do NOT save files to the drive you are recovering JPEGs from!"));
        h.w->state().writeGuard = nullptr;
        QTest::mouseClick(h.w->CmdBrowse, Qt::LeftButton);
        QCOMPARE(QString::fromStdString(h.w->state().destinationFolder), dir_.path() + "/");
    }

    // The desktop's folder dialog in place of the prompt: a folder on the source is refused with the
    // reason as soon as it comes back, and the next opening does not start on it again.
    void aFolderOnTheSourceIsRefusedFromTheDialog() {
        QTemporaryDir other;
        ui::MainWindow w;
        std::vector<QString> texts, details;
        w.setMessageSink([&](const QString& text, Icon, const QString& detail) {
            texts.push_back(text);
            details.push_back(detail);
        });
        QStringList starts;
        QString answer;
        w.setFolderDialog([&](QWidget*, const QString&, const QString& start) {
            starts << start;
            return answer;
        });
        Refuser refuser;
        w.state().writeGuard = &refuser;
        answer = dir_.path();
        QTest::mouseClick(w.CmdBrowse, Qt::LeftButton);
        QVERIFY(w.state().destinationFolder.empty());
        QCOMPARE(texts.size(), std::size_t{1});
        QVERIFY(texts[0].startsWith("Do NOT save files to the drive you are recovering JPEGs from!"));
        QCOMPARE(details[0], dir_.path() + "/quarrix-check.JPG lies on the source");
        w.state().writeGuard = nullptr;
        answer = other.path();
        QTest::mouseClick(w.CmdBrowse, Qt::LeftButton);
        QCOMPARE(QString::fromStdString(w.state().destinationFolder), other.path() + "/");
        QCOMPARE(starts, (QStringList{QDir::homePath(), QDir::homePath()}));
    }

    void theScanSaysWhatItFound() {
        Harness h(cardPath());
        QStringList details;
        h.w->setMessageSink([&](const QString& text, Icon icon, const QString& detail) {
            h.messages.push_back({text, icon});
            details << detail;
        });
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(h.has("Scan complete!", Icon::Information));
        QCOMPARE(details.last(), QString("3 photos found."));
    }

    // A card of a phone's photo and a movie: the summary counts the movie as a video, not a photo.
    void theScanCountsVideosApart() {
        const std::string data = fixtures::sourceDir() + "/tests/data/";
        const std::vector<std::uint8_t> photo = fixtures::readFileBytes(data + "ente-pixel_8.jpg");
        const std::vector<std::uint8_t> movie = fixtures::readFileBytes(data + "exiv2-sample_640x360.mov");
        if (photo.empty() || movie.empty()) QSKIP("the phone samples are missing");
        const std::string img = dir_.path().toStdString() + "/phone.img";
        const fixtures::RealPhotoCard card = fixtures::makeRealPhotoCard(img, 16, {photo, movie});
        if (!card.made) QSKIP(card.error.c_str());
        Harness h(QString::fromStdString(img));
        QStringList details;
        h.w->setMessageSink([&](const QString& text, Icon icon, const QString& detail) {
            h.messages.push_back({text, icon});
            details << detail;
        });
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(h.has("Scan complete!", Icon::Information));
        QCOMPARE(details.last(), QString("1 photo, 1 video found."));
    }

    void anotherSourceLeavesNoLabelsOfTheLast() {
        Harness h(cardPath());
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        h.w->LstFiles->setCurrentRow(0);
        QVERIFY(h.w->LblDimensions->text() != "Dimensions:");
        QVERIFY(!h.w->LblHex->text().isEmpty());
        QVERIFY(h.w->openImage(cardPath() + ".copy"));
        QCOMPARE(h.w->LblDimensions->text(), QString("Dimensions:"));
        QVERIFY(h.w->LblHex->text().isEmpty());
        QCOMPARE(h.w->LstFiles->count(), 0);
        QVERIFY(h.w->Picture1->picture() == nullptr);
    }

    void helpAndVersionNeedNoDisplay_data() {
        QTest::addColumn<QString>("arg");
        QTest::addColumn<QString>("starts");
        QTest::newRow("--help") << "--help"
                                << "Usage: quarrix [SOURCE]";
        QTest::newRow("--version") << "--version"
                                   << "quarrix 1.0.0";
    }
    void helpAndVersionNeedNoDisplay() {
        QFETCH(QString, arg);
        QFETCH(QString, starts);
        const QString program = qEnvironmentVariable("QUARRIX_BUILD_DIR") + "/app/quarrix";
        if (!QFile::exists(program)) QSKIP("the window's program is not built");
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        p.setProcessEnvironment(env);
        p.start(program, {arg});
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitCode(), 0);
        QVERIFY2(QString::fromUtf8(p.readAllStandardOutput()).startsWith(starts), qPrintable(arg));
    }

    // A message's path is never broken across lines, however narrow the box.
    void messagesKeepPathsOnOneLine_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("path");  // "" for a text without one
        QTest::newRow("save summary") << "26 photos found. 26 saved to /tmp/h25/fhd100auto/dest2/."
                                      << "/tmp/h25/fhd100auto/dest2/.";
        QTest::newRow("path first") << "/media/card/DCIM/100CANON lies on the source"
                                    << "/media/card/DCIM/100CANON";
        QTest::newRow("markup in it") << "3 <photos> & 1 video saved to /tmp/a&b/."
                                      << "/tmp/a&b/.";
        QTest::newRow("no path") << "3 photos found."
                                 << "";
    }
    void messagesKeepPathsOnOneLine() {
        QFETCH(QString, text);
        QFETCH(QString, path);
        const QString shown = ui::unbrokenPaths(text);
        if (path.isEmpty()) {
            QCOMPARE(shown, text);
            return;
        }
        QTextDocument doc;
        doc.setDocumentMargin(0);
        doc.setHtml(shown);
        // The same words, nothing escaped twice; the path on a line of its own.
        QCOMPARE(doc.toPlainText().simplified(), text.simplified());
        const int fm = QFontMetrics(doc.defaultFont()).horizontalAdvance(path);
        doc.setTextWidth(fm * 0.6);        // narrower than the path: it stands out rather than break
        QVERIFY(doc.size().height() > 0);  // laid out at that width
        const int start = int(doc.toPlainText().indexOf(path)), end = start + int(path.size()) - 1;
        const QTextBlock block = doc.findBlock(start);
        QTextLayout* layout = block.layout();
        const int rel = start - block.position(), relEnd = end - block.position();
        QVERIFY(layout->lineCount() >= 1);
        QCOMPARE(layout->lineForTextPosition(rel).lineNumber(),
                 layout->lineForTextPosition(relEnd).lineNumber());
    }

    // An option the window does not know is named as such, also without a display: never an abort.
    void unknownOptionsAreSaidWithoutADisplay_data() {
        QTest::addColumn<QString>("arg");
        QTest::newRow("-v") << "-v";
        QTest::newRow("-x") << "-x";
        QTest::newRow("--verbose") << "--verbose";
    }
    void unknownOptionsAreSaidWithoutADisplay() {
        QFETCH(QString, arg);
        const QString program = qEnvironmentVariable("QUARRIX_BUILD_DIR") + "/app/quarrix";
        if (!QFile::exists(program)) QSKIP("the window's program is not built");
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        p.setProcessEnvironment(env);
        p.start(program, {arg});
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        QCOMPARE(QString::fromUtf8(p.readAllStandardError()),
                 "quarrix: unknown option " + arg + " (see quarrix --help)\n");
    }
};

QTEST_MAIN(TestWindowBehaviour)
#include "test_window_behaviour.moc"
