// The window and an interrupted scan: a cancelled scan into a folder leaves its session there, and a
// window opened later on the same card offers to resume it; yes continues from the session's point,
// no scans afresh, and a session of other settings is not resumed but left alone when asked.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "engine/scan/scan_session.h"
#include "platform/source.h"
#include "tests/ui/ui_harness.h"
#include "ui/settings_dialog.h"

using namespace quarrix;
using namespace quarrix::uitest;

class TestResumeOffer : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    TestCard card_;
    QString cardPath() const { return QString::fromStdString(card_.path); }
    QStringList expectedEntries() const { return card_.entries(); }
    // A window on the card whose destination folder is out, answering questions with `answer`.
    static void chooseFolder(Harness& h, const QString& out) {
        h.folderAnswer = out + "/";
        h.w->browseClicked();
    }
    static std::string sessionOf(const QString& out) { return sessionPathIn(out.toStdString()); }

    // A session as a scan of this card into out would have left it at the second photo, having
    // listed one file; that file's sector is made up, so a list that shows it came from the session.
    void writeSessionAtSecondPhoto(Harness& h, const QString& out, Sector listed) {
        ScanState& s = h.w->state();
        ScanSession x;
        std::string error;
        std::unique_ptr<disk::Volume> v = platform::openSource(card_.path, 0, error);
        QVERIFY(v);
        disk::DriveHandle handle;
        handle.attach(std::move(v));
        std::string readError;
        x.source = identifySource(handle, card_.path, 0, readError);
        x.settings = sessionSettings(h.w->host(), s);
        takeGeometry(x, s);
        const Sector second = card_.photos[1].startSector;
        x.reached = {fixedFromWhole((second - s.startSector) / s.sectorsPerBlock + 1), second, 0, 1};
        x.files = {{listed, SessionEntry::State::Listed}};
        QVERIFY(writeSession(sessionOf(out), x, error));
    }

private slots:
    void initTestCase() {
        ui::useDotDecimalSeparator();
        QVERIFY(dir_.isValid());
        card_ = TestCard::make(dir_.path().toStdString());
        if (!card_.error.empty()) QSKIP(card_.error.c_str());
    }

    void aCancelledScanIsOfferedAndResumedByTheNextWindow() {
        QTemporaryDir out;
        {
            Harness h(cardPath());
            h.w->setCheckpointInterval(std::chrono::milliseconds(0));
            chooseFolder(h, out.path());
            // Cancel once the scan is past the noise and has listed the first photo.
            QTimer poll;
            poll.setInterval(0);
            QObject::connect(&poll, &QTimer::timeout, [&] {
                if (h.w->state().filesDetected >= 1 && h.w->state().busy) {
                    poll.stop();
                    h.w->cancelClicked();
                }
            });
            poll.start();
            QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
            QVERIFY(h.entries().size() < expectedEntries().size());
        }
        ScanSession left;
        std::string error;
        QCOMPARE(readSession(sessionOf(out.path()), left, error), SessionRead::Ok);
        QVERIFY(left.reached.blockIndex < left.blockCount - kFixedOne);

        Harness h(cardPath());
        chooseFolder(h, out.path());
        QStringList asked;
        h.w->setQuestionAsker([&](const QString& text) {
            asked << text;
            return true;
        });
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QCOMPARE(asked.size(), 1);
        QVERIFY2(asked[0].contains(QString("interrupted scan of this drive: it reached block %1 of")
                                       .arg(fixedWholePart(left.reached.blockIndex))),
                 qPrintable(asked[0]));
        QCOMPARE(h.entries(), expectedEntries());
        QCOMPARE(h.w->LblFilesDetected->text(), QString("Files: 3"));
        QVERIFY(!std::filesystem::exists(sessionOf(out.path())));
    }

    void yesResumesFromTheSessionAndNoStartsOver() {
        const struct {
            const char* name;
            bool answer;
        } cases[] = {{"yes", true}, {"no", false}};
        for (const auto& c : cases) {
            QTemporaryDir out;
            Harness h(cardPath());
            chooseFolder(h, out.path());
            writeSessionAtSecondPhoto(h, out.path(), 777);
            int asked = 0;
            h.w->setQuestionAsker([&](const QString&) {
                ++asked;
                return c.answer;
            });
            QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
            QCOMPARE(asked, 1);
            QStringList expected = expectedEntries();
            if (c.answer) expected[0] = "777";  // the first photo lies before the session's point
            QVERIFY2(h.entries() == expected, c.name);
            QCOMPARE(h.w->LblFilesDetected->text(), QString("Files: 3"));
            QVERIFY(h.has("Scan complete!", Icon::Information));
            QVERIFY2(!std::filesystem::exists(sessionOf(out.path())), c.name);
        }
    }

    void aSessionOfOtherSettingsIsLeftWhenTheUserSaysNo() {
        QTemporaryDir out;
        Harness h(cardPath());
        chooseFolder(h, out.path());
        writeSessionAtSecondPhoto(h, out.path(), 777);
        const QByteArray before = [&] {
            QFile f(QString::fromStdString(sessionOf(out.path())));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        h.w->ChkAutoSave->setChecked(true);  // the session was made listing, not saving
        QString asked;
        h.w->setQuestionAsker([&](const QString& text) {
            asked = text;
            return false;
        });
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY2(
            asked.contains("cannot be resumed now: it was started with other settings: mode list (now save)"),
            qPrintable(asked));
        QVERIFY(h.entries().isEmpty());
        QVERIFY(!h.has("Scan complete!", Icon::Information));
        QFile f(QString::fromStdString(sessionOf(out.path())));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }

    // The question as the window asks it: a box with Yes (the default) and No, kept as a picture in
    // $QUARRIX_BUILD_DIR/screenshots for a person to look at.
    void theQuestionIsAYesNoBoxWithYesTheDefault() {
        QTemporaryDir out;
        Harness h(cardPath());
        chooseFolder(h, out.path());
        writeSessionAtSecondPhoto(h, out.path(), 777);
        bool seen = false;
        whenModal<QMessageBox>([&](QMessageBox* box) {
            seen = true;
            QVERIFY(box->button(QMessageBox::Yes) && box->button(QMessageBox::No));
            QCOMPARE(box->defaultButton(), box->button(QMessageBox::Yes));
            QVERIFY(box->text().contains("Resume it?"));
            const QString shots =
                qEnvironmentVariable("QUARRIX_BUILD_DIR", QDir::currentPath()) + "/screenshots";
            QDir().mkpath(shots);
            box->grab().save(shots + "/resume-offer.png");
            box->button(QMessageBox::Yes)->click();
        });
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QVERIFY(seen);
        QCOMPARE(h.entries().first(), QString("777"));
    }

    // A scan area that runs past the drive is cut there; the scan still runs to its end, and a scan
    // that ended leaves nothing to be called interrupted by the next one.
    void aScanCutAtTheDrivesEndLeavesNoSession() {
        QTemporaryDir out;
        Harness h(cardPath());
        chooseFolder(h, out.path());
        ScanState& s = h.w->state();
        s.scanArea += 4096;
        s.blockCount += fixedFromWhole(4096 / s.sectorsPerBlock);
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QCOMPARE(h.entries(), expectedEntries());
        QVERIFY(!std::filesystem::exists(sessionOf(out.path())));
    }

    void noFolderNoSessionNoQuestion() {
        Harness h(cardPath());
        int asked = 0;
        h.w->setQuestionAsker([&](const QString&) {
            ++asked;
            return true;
        });
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        QCOMPARE(asked, 0);
        QCOMPARE(h.entries(), expectedEntries());
    }
};

QTEST_MAIN(TestResumeOffer)
#include "test_resume_offer.moc"
