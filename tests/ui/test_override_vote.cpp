// "Help me determine values" in the override dialog: the vote shows how far it has read, and Esc
// stops it (not the dialog), leaving what it found to be taken with OK.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <cstring>
#include <memory>
#include <vector>

#include "override/vote.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/test_volumes.h"
#include "ui/override_dialog.h"

using namespace quarrix;

namespace {

constexpr Sector kSectors = 200000;  // 100 MB: a hundred stretches between the points events run at

// Photo starts every 64 sectors from 150000, fewer than the vote stops at.
std::vector<std::uint8_t> card() {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kSectors) * kSectorSize, 0x5A);
    for (Sector at = 150000; at < 150000 + 64 * 20; at += 64) {
        std::uint8_t* p = bytes.data() + at * kSectorSize;
        p[0] = 0xFF, p[1] = 0xD8, p[2] = 0xFF;
    }
    return bytes;
}

}  // namespace

class TestOverrideVote : public QObject {
    Q_OBJECT
private slots:
    void theVoteShowsItsProgressAndEscStopsIt_data() {
        QTest::addColumn<int>("escAtYield");  // 0: no Esc
        QTest::newRow("runs to its end") << 0;
        QTest::newRow("Esc halfway") << 40;
    }
    void theVoteShowsItsProgressAndEscStopsIt() {
        QFETCH(int, escAtYield);
        ScanState s;
        s.driveHandle.attach(std::make_unique<fixtures::MemoryVolume>(card()));
        s.scanArea = kSectors;
        fixtures::FakeHost host;
        ui::OverrideDialog d(s, host);
        d.show();
        int yields = 0;
        std::vector<int> shown;
        host.onProcessEvents = [&] {
            shown.push_back(d.VoteProgress->value());
            QVERIFY(d.VoteProgress->isVisible());
            QVERIFY(!d.cmdOK->isEnabled());
            if (++yields == escAtYield) QTest::keyClick(&d, Qt::Key_Escape);
        };
        QTest::mouseClick(d.Command1, Qt::LeftButton);
        QVERIFY(d.isVisible());  // Esc stopped the vote, not the dialog
        QVERIFY(d.cmdOK->isEnabled());
        QCOMPARE(d.LblProgress->text(), QString("Done, click OK to accept values."));
        QVERIFY(std::is_sorted(shown.begin(), shown.end()));
        if (escAtYield) {
            QCOMPARE(yields, escAtYield);
            QVERIFY(shown.back() < 50);
            QVERIFY(s.startSector != 150000);  // stopped before the photos
        } else {
            QCOMPARE(yields, static_cast<int>(kSectors / kVoteYieldEvery) - 1);
            QCOMPARE(d.VoteProgress->value(), 100);
            QCOMPARE(s.startSector, Sector{150000});
            QCOMPARE(s.sectorsPerBlock, 64);
        }
    }
};

QTEST_MAIN(TestOverrideVote)
#include "test_override_vote.moc"
