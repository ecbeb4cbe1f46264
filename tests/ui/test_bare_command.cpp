// The window as a new user drives it: open the card, choose the destination folder, press Scan,
// select all and Save, no setting touched. It must bring back what `quarrix-cli scan IMAGE --output
// DIR` does, file for file (same names, same pixels), and that must be every photo of the card.
// The command line run is QUARRIX_TEST_CLI when set, else QUARRIX_CLI; without either only the card's
// manifest is checked.
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/real_photos.h"
#include "tests/fixtures/user_cards.h"
#include "tests/ui/ui_harness.h"
#include "ui/override_dialog.h"

using namespace quarrix;
using namespace quarrix::uitest;
namespace fs = std::filesystem;

namespace {

std::string testCli() {
    if (const char* p = std::getenv("QUARRIX_TEST_CLI"); p && *p) return p;
    return fixtures::cli();
}

std::string scratchRoot() {
    const char* b = std::getenv("QUARRIX_BUILD_DIR");
    const std::string root = b && *b ? std::string(b) + "/tmp" : fs::temp_directory_path().string();
    std::error_code ec;
    fs::create_directories(root, ec);
    return root;
}

// File name (whatever subfolder it is in) to pixels, and the names that came twice.
std::map<std::string, std::string> byName(const std::vector<fixtures::SavedPhoto>& saved) {
    std::map<std::string, std::string> out;
    for (const auto& f : saved) out[fs::path(f.path).filename().string()] = f.pixelSha256;
    return out;
}

}  // namespace

class TestBareCommand : public QObject {
    Q_OBJECT

private:
    std::string dir_;

private slots:
    void initTestCase() {
        ui::useDotDecimalSeparator();
        std::string tmpl = scratchRoot() + "/bare-window-XXXXXX";
        QVERIFY(::mkdtemp(tmpl.data()));
        dir_ = tmpl;
    }
    void cleanupTestCase() {
        std::error_code ec;
        if (!dir_.empty() && !std::getenv("QUARRIX_KEEP_CARDS")) fs::remove_all(dir_, ec);
    }

    void sameFilesAsTheCommandLine_data() {
        QTest::addColumn<QString>("card");
        // The whole card with an MBR first: the window lists its partition and picks it.
        QTest::newRow("mbr-fat32") << "mbr-fat32";
        QTest::newRow("progressive") << "progressive";
        // No boot record: the override dialog comes up, and the user presses OK on what it offers.
        QTest::newRow("raw-dump") << "raw-dump";
    }

    void sameFilesAsTheCommandLine() {
        QFETCH(QString, card);
        std::string why;
        const fixtures::RealPhotos* photos = fixtures::realPhotos(&why);
        if (!photos) QSKIP(why.c_str());
        const std::string dir = dir_ + "/" + card.toStdString();
        fixtures::UserCard c;
        if (!fixtures::makeUserCard(*photos, card.toStdString(), dir, c, &why)) QSKIP(why.c_str());
        const std::string tag = "[" + c.name + "] ";

        // The window, with only the destination folder chosen.
        const std::string winOut = dir + "/window";
        fs::create_directories(winOut);
        int overrideOffers = 0;
        QTimer okOverride;
        okOverride.setInterval(20);
        QObject::connect(&okOverride, &QTimer::timeout, [&] {
            if (auto* d = qobject_cast<ui::OverrideDialog*>(QApplication::activeModalWidget())) {
                ++overrideOffers;
                QTest::mouseClick(d->cmdOK, Qt::LeftButton);
            }
        });
        okOverride.start();
        Harness h(QString::fromStdString(c.image));
        h.folderAnswer = QString::fromStdString(winOut) + "/";
        QTest::mouseClick(h.w->CmdBrowse, Qt::LeftButton);
        QTest::mouseClick(h.w->Step_3, Qt::LeftButton);
        const QStringList listed = h.entries();
        if (!h.w->ChkAutoSave->isChecked() && h.w->LstFiles->count() > 0) {
            auto* first = h.w->LstFiles->item(0);
            QTest::mouseClick(h.w->LstFiles->viewport(), Qt::LeftButton, {},
                              h.w->LstFiles->visualItemRect(first).topLeft() + QPoint(10, 4));
            QTest::mouseClick(h.w->CmdSelectAll, Qt::LeftButton);
            QTest::mouseClick(h.w->CmdSave, Qt::LeftButton);
        }
        okOverride.stop();
        std::string said;
        for (const Message& m : h.messages) said += m.text.toStdString() + "\n";
        const auto window = fixtures::savedPhotos(winOut);

        std::ostringstream report;
        report << tag << "window: " << listed.size() << " listed, " << window.size() << " saved"
               << (overrideOffers ? ", override dialog accepted as offered" : "") << "; it said:\n"
               << said;
        bool ok = true;
        for (const fixtures::Problem& p :
             fixtures::recoveryProblems(c, window, fixtures::partialSectors(said))) {
            report << "  window " << p.check << ": " << p.text << "\n";
            ok = false;
        }

        // The command line on the same card, as a new user types it.
        if (!testCli().empty() && ::access(testCli().c_str(), X_OK) == 0) {
            const std::string cliOut = dir + "/cli";
            std::string log;
            const int code =
                fixtures::runCommand("timeout 600 " + fixtures::q(testCli()) + " scan " +
                                         fixtures::q(c.image) + " --output " + fixtures::q(cliOut),
                                     &log);
            const auto a = byName(window), b = byName(fixtures::savedPhotos(cliOut));
            report << tag << "command line: exit " << code << ", " << b.size() << " saved\n";
            for (const auto& [name, pixels] : b) {
                const auto it = a.find(name);
                if (it == a.end())
                    report << "  '" << name << "' from the command line is not among the window's\n";
                else if (it->second != pixels)
                    report << "  '" << name << "' holds other pixels in the window\n";
                ok = ok && it != a.end() && it->second == pixels;
            }
            for (const auto& [name, pixels] : a)
                if (!b.count(name)) {
                    report << "  '" << name << "' from the window is not among the command line's\n";
                    ok = false;
                }
        }
        std::printf("%s", report.str().c_str());
        QVERIFY2(ok, report.str().c_str());
    }
};

QTEST_MAIN(TestBareCommand)
#include "test_bare_command.moc"
