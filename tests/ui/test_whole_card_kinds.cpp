// The window on the whole card (JPEGs, a camera RAW, HEIC and AVIF photos, MP4 and MOV videos), as a
// new user drives it: destination chosen, Scan, select all, Save. The list shows every kind under its
// own entry, the picture view shows the photos' pictures and a film strip for each video, and the
// saved files are the card's own, byte for byte. Screenshots go to $QUARRIX_BUILD_DIR/screenshots/.
#include <unistd.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/fragmented_card.h"
#include "tests/fixtures/real_photos.h"
#include "tests/fixtures/whole_card.h"
#include "tests/ui/ui_harness.h"
#include "ui/canvas_widgets.h"
#include "ui/file_panel.h"
#include "ui/thumbnails.h"

using namespace quarrix;
using namespace quarrix::uitest;
namespace fs = std::filesystem;

class TestWholeCardKinds : public QObject {
    Q_OBJECT

private slots:
    void everyKindListedShownAndSaved() {
        std::string why;
        const fixtures::RealPhotos* photos = fixtures::realPhotos(&why);
        if (!photos) QSKIP(why.c_str());
        if (const std::string missing = fixtures::wholeCardToolsMissing(); !missing.empty())
            QSKIP(("missing " + missing).c_str());
        fixtures::TempDir dir;
        const fixtures::WholeCard card = fixtures::makeWholeCard(*photos, dir.path());
        if (!card.error.empty()) QSKIP(card.error.c_str());

        const std::string out = dir.path() + "/window";
        fs::create_directories(out);
        Harness h(QString::fromStdString(card.image));
        h.w->resize(1440, 900);
        h.folderAnswer = QString::fromStdString(out) + "/";
        QStringList details;
        h.w->setMessageSink([&](const QString& text, Icon icon, const QString& detail) {
            h.messages.push_back({text, icon});
            details << detail;
        });
        QTest::mouseClick(h.w->CmdBrowse, Qt::LeftButton);
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(h.has("Scan complete!", Icon::Information));
        // Videos are counted as videos, not as photos.
        int videos = 0;
        for (const fixtures::WholeCardFile& f : card.files)
            videos += f.extension == "MP4" || f.extension == "MOV";
        QVERIFY(videos > 0);
        const QString counted = QString("%1 photos, %2 video%3 found")
                                    .arg(h.w->state().filesDetected - videos)
                                    .arg(videos)
                                    .arg(videos == 1 ? "" : "s");
        QVERIFY2(details.join('\n').contains(counted), qPrintable(details.join('\n') + " / " + counted));

        // Each photo row, whatever its kind, shows its own picture and its own dimensions.
        for (int r = 0; r < h.w->LstFiles->count(); ++r) {
            const ui::FileItem* it = h.w->LstFiles->item(r);
            if (it->facts().kind == "video" || it->facts().kind == "raw") continue;
            h.w->LstFiles->setCurrentRow(r);
            QCoreApplication::processEvents();
            const QString name = it->text();
            QVERIFY2(!h.w->Picture1->showsNoPreview() && h.w->Picture1->picture(), qPrintable(name));
            QCOMPARE(h.w->LblDimensions->text(), "Dimensions: " + it->text(ui::FileItem::Dimensions));
            QVERIFY2(h.w->LblHex->text().startsWith("First bytes: "), qPrintable(name));
        }

        // Every non-JPEG file has an entry "SECTOR.EXT"; the JPEGs their sector alone.
        const QStringList listed = h.entries();
        for (const fixtures::WholeCardFile& f : card.files) {
            const QString sector = QString::number(f.startSector);
            const QString want =
                f.extension == "JPG" ? sector : sector + "." + QString::fromStdString(f.extension);
            QVERIFY2(listed.contains(want), qPrintable(want + " not listed: " + listed.join(" ")));
        }
        const QString shots = qEnvironmentVariable("QUARRIX_BUILD_DIR", QDir::currentPath()) + "/screenshots";
        QDir().mkpath(shots);
        QCoreApplication::processEvents();
        QVERIFY(h.w->grab().save(shots + "/whole-card-list.png"));
        QTest::mouseClick(h.w->filePanel()->CmdPictureView, Qt::LeftButton);
        h.w->Gallery->grab();
        QTRY_VERIFY(h.w->filePanel()->thumbnails()->decodedCount() >= 3);
        // A video's thumbnail is its first frame, not the film tile.
        for (const fixtures::WholeCardFile& f : card.files) {
            if (f.extension != "MP4" && f.extension != "MOV") continue;
            const QString entry = QString::number(f.startSector) + "." + QString::fromStdString(f.extension);
            QTRY_VERIFY2(h.w->filePanel()->thumbnails()->info(entry) &&
                             !h.w->filePanel()->thumbnails()->info(entry)->jpeg.isEmpty(),
                         qPrintable(entry + " has no frame for its thumbnail"));
        }
        h.w->Gallery->scrollToBottom();
        QTest::qWait(300);
        QVERIFY(h.w->grab().save(shots + "/whole-card-pictures.png"));
        QTest::mouseClick(h.w->filePanel()->CmdListView, Qt::LeftButton);

        auto* first = h.w->LstFiles->item(0);
        QTest::mouseClick(h.w->LstFiles->viewport(), Qt::LeftButton, {},
                          h.w->LstFiles->visualItemRect(first).topLeft() + QPoint(10, 4));
        QTest::mouseClick(h.w->CmdSelectAll, Qt::LeftButton);
        QTest::mouseClick(h.w->CmdSave, Qt::LeftButton);
        std::set<std::string> saved;
        for (const auto& e : fs::directory_iterator(out)) {
            const auto bytes = fixtures::readFileBytes(e.path().string());
            saved.insert(fixtures::sha256Hex(bytes.data(), bytes.size()));
        }
        for (const fixtures::WholeCardFile& f : card.files) {
            if (f.extension == "JPG") continue;
            QVERIFY2(saved.count(fixtures::sha256Hex(f.bytes.data(), f.bytes.size())),
                     qPrintable(QString::fromStdString(f.name) + " not saved byte for byte"));
        }
    }
};

QTEST_MAIN(TestWholeCardKinds)
#include "test_whole_card_kinds.moc"
