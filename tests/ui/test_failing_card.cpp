// Cancel in the window while the card keeps a request waiting (a failing card's retries): the scan
// ends at once, without the card's answer, and the window can scan again afterwards. And Cache card:
// the card imaged once, the scan run on the image.
#include <QCheckBox>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tests/fixtures/test_volumes.h"
#include "tests/ui/ui_harness.h"
#include "ui/settings_dialog.h"

using namespace quarrix;
using namespace quarrix::uitest;

namespace {

// Requests from holdFrom on wait until the gate opens.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> held{0};
    void letThrough() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

class GatedVolume : public disk::Volume {
public:
    GatedVolume(std::vector<std::uint8_t> bytes, std::uint64_t holdFrom, std::shared_ptr<Gate> g)
        : inner_(std::move(bytes)), holdFrom_(holdFrom), g_(std::move(g)) {}
    std::uint64_t size() const override { return inner_.size(); }
    std::string describe() const override { return "gated card"; }
    std::int64_t readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err) override {
        if (offset + n > holdFrom_) {
            std::unique_lock lock(g_->m);
            ++g_->held;
            g_->cv.wait(lock, [&] { return g_->open; });
        }
        return inner_.readAt(offset, buf, n, err);
    }

private:
    fixtures::MemoryVolume inner_;
    std::uint64_t holdFrom_;
    std::shared_ptr<Gate> g_;
};

}  // namespace

class TestFailingCard : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    TestCard card_;

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        card_ = TestCard::make(dir_.path().toStdString());
        if (!card_.error.empty()) QSKIP(card_.error.c_str());
    }

    void cancelIsHeardWhileTheCardTakesItsTime() {
        Harness h(QString::fromStdString(card_.path));
        QVERIFY(h.w->state().driveHandle.valid());
        auto gate = std::make_shared<Gate>();
        // The photos lie in the first few megabytes; the card hangs after 8 MiB.
        constexpr std::int64_t kHoldSector = 16384;
        h.w->state().driveHandle.attach(std::make_unique<GatedVolume>(
            fixtures::readFileBytes(card_.path), static_cast<std::uint64_t>(kHoldSector) * 512, gate));
        int clicks = 0, ticksHeld = 0;
        QTimer poll;
        poll.setInterval(10);
        connect(&poll, &QTimer::timeout, [&] {
            // A while after the card hung: the scan has run into the read and waits inside it.
            if (gate->held.load() == 0 || clicks > 0 || ++ticksHeld < 20) return;
            ++clicks;
            QTest::mouseClick(h.w->Command2, Qt::LeftButton);
        });
        poll.start();
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        poll.stop();
        QCOMPARE(clicks, 1);
        QVERIFY2(!gate->open, "the scan waited for the card");
        QVERIFY(!h.w->state().busy);
        QCOMPARE(h.w->state().driveHandle.failureStats().failingReads, std::int64_t{0});

        // The card answers later; the next scan reads again.
        gate->letThrough();
        h.messages.clear();
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QCOMPARE(h.entries(), card_.entries());
        QVERIFY(h.has("Scan complete!", Icon::Information));
    }

    // Cache card ticked: Scan images the card into the folder picked, then scans the image; the
    // saves read it too, and the image stays for a later scan.
    void cacheCardScansTheImage() {
        Harness h(QString::fromStdString(card_.path));
        QTemporaryDir cache;
        QVERIFY(cache.isValid());
        h.folderAnswer = cache.path();
        h.w->settings()->ChkCache->setChecked(true);
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        const QString image = cache.path() + "/quarrix-cache-card.img";
        QVERIFY2(QFileInfo::exists(image) && QFileInfo::exists(image + ".map"), qPrintable(image));
        QCOMPARE(QFileInfo(image).size(), QFileInfo(QString::fromStdString(card_.path)).size());
        QCOMPARE(QString::fromStdString(h.w->state().driveHandle.volume()->describe()), image);
        bool told = false;
        for (const Message& m : h.messages) told |= m.text.startsWith("The card is cached in " + image);
        QVERIFY(told);
        QVERIFY(h.has("Scan complete!", Icon::Information));
        QCOMPARE(h.entries(), card_.entries());
        // Scanning again reads the image, not the card a second time.
        h.messages.clear();
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        for (const Message& m : h.messages) QVERIFY(!m.text.startsWith("The card is cached"));
        QCOMPARE(h.entries(), card_.entries());
    }
};

QTEST_MAIN(TestFailingCard)
#include "test_failing_card.moc"
