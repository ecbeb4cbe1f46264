// The grid of found files with thousands of entries: what making one thumbnail costs (on a worker,
// beside the scan), and how long a frame of scrolling through the grid takes once the thumbnails
// are made (a frame over 16 ms would stutter).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QScrollBar>
#include <cstdlib>
#include <memory>

#include "ui/file_list.h"
#include "ui/file_panel.h"
#include "ui/thumbnails.h"

namespace {

std::shared_ptr<const quarrix::Picture> smallestScaleDecode() {
    // What the render check keeps of a 4000 x 3000 photo: its 1/8-scale decode.
    auto p = std::make_shared<quarrix::Picture>();
    p->width = 4000;
    p->height = 3000;
    p->pixelWidth = 500;
    p->pixelHeight = 375;
    p->rgb.resize(500 * 375 * 3);
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < p->rgb.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        p->rgb[i] = static_cast<std::uint8_t>((i / 3 % 500) / 2 + (x >> 28));
    }
    return p;
}

void waitFor(const quarrix::ui::ThumbnailStore& store) {
    while (store.pending() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_MakeThumbnails(benchmark::State& state) {
    const auto pic = smallestScaleDecode();
    for (auto _ : state) {
        quarrix::ui::ThumbnailStore store;
        for (int i = 0; i < 100; ++i) store.add(QString::number(i), pic, 4000, 3000, 3'000'000);
        waitFor(store);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_MakeThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScrollTheGrid(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    quarrix::ui::FilePanel panel;
    panel.resize(560, 800);
    panel.showPictures(true);
    panel.show();
    const auto pic = smallestScaleDecode();
    for (int i = 0; i < n; ++i) {
        const QString entry = QString::number(2048 + i * 4096);
        panel.thumbnails()->add(entry, pic, 4000, 3000, 3'000'000);
        panel.LstFiles->addItem(entry);
    }
    waitFor(*panel.thumbnails());
    QScrollBar* bar = panel.Gallery->verticalScrollBar();
    int step = 0;
    for (auto _ : state) {
        // A page down, its thumbnails decoded, the frame painted.
        bar->setValue((bar->value() + bar->pageStep()) % std::max(1, bar->maximum()));
        panel.Gallery->viewport()->repaint();
        QCoreApplication::processEvents();
        panel.Gallery->viewport()->repaint();
        ++step;
    }
    state.counters["decoded_MB"] = static_cast<double>(panel.thumbnails()->decodedBytes()) / (1 << 20);
    state.counters["stored_KB_per_file"] =
        static_cast<double>(panel.thumbnails()->storedBytes()) / 1024.0 / n;
}
BENCHMARK(BM_ScrollTheGrid)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The list as a scan fills it: one row a file with its facts, the window's events run after each
// (the scan yields at every candidate), sorting on as the window has it; then a frame of the list.
// The i-th row of a card of small photos, as a scan lists it.
quarrix::ui::FileItem* listRow(int i) {
    auto* item = new quarrix::ui::FileItem(QString::number(2048 + i * 48));
    quarrix::ui::FileFacts f;
    f.width = 400;
    f.height = 300;
    f.bytes = 18000 + i % 5000;
    f.onCard = -1;
    item->setFacts(f);
    return item;
}

void BM_FillTheList(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        quarrix::ui::FileList list;
        list.resize(560, 800);
        list.show();
        for (int i = 0; i < n; ++i) {
            list.addItem(listRow(i));
            QCoreApplication::processEvents();
        }
        list.viewport()->repaint();
        QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FillTheList)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The list as the window fills it during a scan: the rows found since the last paint go in together,
// a paint every 100 ms; range(1) rows a paint (a fast scan of small photos finds a few hundred).
void BM_FillTheListAtEachPaint(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0)), perPaint = static_cast<int>(state.range(1));
    for (auto _ : state) {
        quarrix::ui::FileList list;
        list.resize(560, 800);
        list.show();
        std::vector<quarrix::ui::FileItem*> rows;
        for (int i = 0; i < n; ++i) {
            rows.push_back(listRow(i));
            if (static_cast<int>(rows.size()) == perPaint || i + 1 == n) {
                list.addItems(rows);
                rows.clear();
                QCoreApplication::processEvents();
            }
        }
        list.viewport()->repaint();
        QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FillTheListAtEachPaint)
    ->Args({10000, 100})
    ->Args({100000, 100})
    ->Args({100000, 500})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The same as the window paces it: the rows found during each 100 ms between paints (range(1) of
// them) wait until the list's last batch is ten times repaid, so a long list takes its rows in
// larger batches. The time is what the list costs the window's thread over the whole scan.
void BM_FillTheListAsTheWindowPacesIt(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0)), perPaint = static_cast<int>(state.range(1));
    constexpr qint64 kPaintMs = 100;
    int batches = 0;
    for (auto _ : state) {
        quarrix::ui::FileList list;
        list.resize(560, 800);
        list.show();
        quarrix::ui::RowPacer pacer;
        qint64 since = 0;
        std::vector<quarrix::ui::FileItem*> rows;
        for (int i = 0; i < n; ++i) {
            rows.push_back(listRow(i));
            const bool paint = (i + 1) % perPaint == 0;
            if (paint) since += kPaintMs;
            if ((paint && pacer.due(since)) || i + 1 == n) {
                QElapsedTimer cost;
                cost.start();
                list.addItems(rows);
                rows.clear();
                QCoreApplication::processEvents();
                pacer.took(cost.elapsed());
                since = 0;
                ++batches;
            }
        }
        list.viewport()->repaint();
        QCoreApplication::processEvents();
    }
    state.counters["batches"] = batches;
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FillTheListAsTheWindowPacesIt)
    ->Args({100000, 100})
    ->Args({100000, 360})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
