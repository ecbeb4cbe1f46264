// The window on what users image with dd, with no setting touched: a whole disk chosen in the drive
// list opens its partition with a file system, and a card without a boot record opens the override
// dialog filled in with the vote's values. Pressing Scan then brings back every photo.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "tests/fixtures/disk_images.h"
#include "tests/fixtures/real_cards.h"
#include "tests/fixtures/real_photos.h"
#include "tests/ui/ui_harness.h"
#include "ui/drive_panel.h"
#include "ui/override_dialog.h"

using namespace quarrix;
using namespace quarrix::uitest;

class TestWholeDiskWindow : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    std::vector<fixtures::PhotoBytes> photos_;

    // Scan, select all, save: the photos that come back pixel for pixel, and no file more.
    void scanAndSaveAll(Harness& h) {
        QTemporaryDir out;
        h.folderAnswer = out.path() + "/";
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(h.has("Scan complete!", Icon::Information));
        QCOMPARE(h.entries().size(), static_cast<int>(photos_.size()));
        QTest::mouseClick(h.w->CmdSelectAll, Qt::LeftButton);
        QTest::mouseClick(h.w->CmdSave, Qt::LeftButton);
        const fixtures::Recovered got = fixtures::recoveredPhotos(out.path().toStdString(), photos_);
        QVERIFY2(got.found == photos_.size(), got.missing.c_str());
        QCOMPARE(got.files, photos_.size());
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        if (std::string why = fixtures::missingDiskTools(); !why.empty()) QSKIP(why.c_str());
        std::string why;
        const fixtures::RealPhotos* set = fixtures::realPhotos(&why);
        if (!set) QSKIP(why.c_str());
        photos_ = fixtures::cardPhotos(*set, 4);
        QVERIFY(photos_.size() >= 3);
    }

    void wholeDiskEntryOpensThePartitionWithAFileSystem() {
        const std::string img = dir_.filePath("disk.img").toStdString();
        const fixtures::DiskImage disk{
            "dos", 300, {{2048, 300 * 2048 - 2048, "c", "-F 32 -s 8", photos_}}, {}};
        QCOMPARE(QString::fromStdString(fixtures::makeDiskImage(img, disk)), QString());
        Harness h(QString::fromStdString(img));
        int whole = -1;
        for (int i = 0; i < h.w->drvDrive->count(); ++i)
            if (!h.w->drvDrive->itemText(i).contains(": partition")) whole = i;
        QVERIFY(whole >= 0);
        h.messages.clear();
        h.w->drvDrive->setCurrentIndex(whole);  // the user picks the whole disk
        QCOMPARE(h.messages.size(), size_t(1));
        QCOMPARE(h.messages[0].icon, Icon::Information);
        QVERIFY2(h.messages[0].text.contains("holds an MBR partition table: partition 1 (FAT32"),
                 qPrintable(h.messages[0].text));
        QVERIFY(h.w->drvDrive->currentText().contains(": partition 1"));
        QCOMPARE(h.w->Label2->text(), QString("blocksize: 8"));
        h.messages.clear();
        scanAndSaveAll(h);
    }

    void cardWithoutBootRecordOpensTheOverrideFilledIn() {
        const std::string img = dir_.filePath("raw.img").toStdString();
        fixtures::DiskImage disk{"", 64, {}, {}};
        // Each photo from the start of a slot of an odd number of 32-sector blocks, from sector 3000.
        std::uint64_t most = 0;
        for (const auto& p : photos_) most = std::max<std::uint64_t>(most, (p.size() + 511) / 512);
        const std::uint64_t slot = 32 * (2 * (most / 64 + 1) + 1);
        for (std::size_t i = 0; i < photos_.size(); ++i) disk.raw.push_back({3000 + i * slot, photos_[i]});
        QCOMPARE(QString::fromStdString(fixtures::makeDiskImage(img, disk)), QString());

        bool shown = false;
        QString start, blockSize, progress;
        // The vote starts as the dialog opens and runs events as it goes: the dialog is read once
        // OK is back, and OK pressed as a user would.
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* d = qobject_cast<ui::OverrideDialog*>(QApplication::activeModalWidget());
            if (!d || !d->cmdOK->isEnabled() || !d->LblProgress->text().startsWith("No boot")) return;
            poll.stop();
            shown = true;
            start = d->OverSS->text();
            blockSize = d->ComboOverRide->currentText();
            progress = d->LblProgress->text();
            QTest::mouseClick(d->cmdOK, Qt::LeftButton);
            if (d->isVisible()) d->reject();
        });
        poll.start();
        Harness h(QString::fromStdString(img));
        QVERIFY(shown);
        QCOMPARE(start, QString("24"));  // 3000 brought down by whole blocks of 32
        QCOMPARE(blockSize, QString("32"));
        QVERIFY2(progress.contains("blocks of 32 sectors from sector 24"), qPrintable(progress));
        QCOMPARE(h.w->Label1->text(), QString("start: 24"));
        QCOMPARE(h.w->Label2->text(), QString("blocksize: 32"));
        h.messages.clear();
        scanAndSaveAll(h);
    }
};

QTEST_MAIN(TestWholeDiskWindow)
#include "test_whole_disk_window.moc"
