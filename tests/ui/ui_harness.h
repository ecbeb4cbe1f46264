// What the window tests share: a generated FAT32 card, a main window opened on it whose message
// boxes are answered by a recorder, and ways to act inside a modal dialog or a running action.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QListWidget>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/host.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "ui/main_window.h"

namespace quarrix::uitest {

struct Message {
    QString text;
    Icon icon;
};

struct Photo {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::int64_t startSector = 0;
};

// A 40 MB FAT32 card with one-sector clusters: 2 MB of random bytes first (no photo starts there),
// then three photos, contiguous.
struct TestCard {
    std::string path;
    std::vector<Photo> photos;
    std::string error;
    std::int64_t noiseEndSector = 0;

    // The file list a scan of the card should show: its photos' start sectors, in order.
    QStringList entries() const {
        QStringList out;
        for (const auto& p : photos) out << QString::number(p.startSector);
        return out;
    }

    static TestCard make(const std::string& dir) {
        TestCard card;
        card.path = dir + "/card.img";
        std::vector<fixtures::CardFile> files;
        std::vector<std::uint8_t> noise(2 * 1024 * 1024);
        std::uint32_t x = 12345;
        for (auto& b : noise) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        files.push_back({"NOISE.BIN", noise, false});
        const struct {
            const char* name;
            int w, h;
            unsigned seed;
        } shots[] = {
            {"IMG_0001.JPG", 1024, 768, 3}, {"IMG_0002.JPG", 900, 600, 5}, {"IMG_0003.JPG", 800, 1000, 7}};
        for (const auto& s : shots) {
            fixtures::JpegOptions o;
            o.width = s.w;
            o.height = s.h;
            o.seed = s.seed;
            Photo p{s.name, fixtures::makeJpeg(o), 0};
            files.push_back({p.name, p.bytes, false});
            card.photos.push_back(p);
        }
        fixtures::Fat32Options opt;
        opt.sizeMB = 40;
        opt.sectorsPerCluster = 1;
        const fixtures::FatCard made = fixtures::makeFat32Card(card.path, opt, files);
        if (!made.made) {
            card.error = made.error;
            return card;
        }
        for (const auto& loc : made.files) {
            if (loc.name == "NOISE.BIN") card.noiseEndSector = loc.startSector + 4096;
            for (auto& p : card.photos)
                if (p.name == loc.name) p.startSector = loc.startSector;
        }
        return card;
    }
};

// A main window on a source, with every message recorded instead of shown.
struct Harness {
    std::unique_ptr<ui::MainWindow> w;
    std::vector<Message> messages;
    QString folderAnswer;
    int prompts = 0;
    // Runs inside each recorded message, for tests that act while a message is up.
    std::function<void(const Message&)> onMessage;

    explicit Harness(const QString& source = {}) {
        w = std::make_unique<ui::MainWindow>();
        w->setMessageSink([this](const QString& text, Icon icon, const QString&) {
            messages.push_back({text, icon});
            if (onMessage) onMessage(messages.back());
        });
        w->setFolderPrompt([this] {
            ++prompts;
            return folderAnswer;
        });
        w->setUrlOpener([](const QString&) {});
        w->setDeviceLister([] { return std::vector<platform::SourceInfo>{}; });
        w->resize(1100, 720);
        w->show();
        w->startUp(false, source);
    }
    ~Harness() {
        if (w) {
            w->state().busy = false;
            w->hide();
        }
    }

    int count(const QString& text) const {
        int n = 0;
        for (const auto& m : messages) n += m.text == text;
        return n;
    }
    bool has(const QString& text, Icon icon) const {
        for (const auto& m : messages)
            if (m.text == text && m.icon == icon) return true;
        return false;
    }
    QStringList entries() const {
        QStringList out;
        for (int i = 0; i < w->LstFiles->count(); ++i) out << w->LstFiles->item(i)->text();
        return out;
    }
};

// Runs f once the next modal dialog of type T is up (or the next time events are processed).
template <typename T>
void whenModal(const std::function<void(T*)>& f) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, f] {
        if (auto* d = qobject_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            f(d);
            // A failed check inside f returns early; the dialog must not stay up and hang the test.
            if (d->isVisible()) d->reject();
        }
    });
    timer->start();
}

// Clicks a check box on its indicator, where a user clicks it.
inline void clickCheck(QWidget* box) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

// Runs f at the first event point of whatever runs next.
inline void atNextEventPoint(const std::function<void()>& f) {
    QTimer::singleShot(0, f);
}

}  // namespace quarrix::uitest
