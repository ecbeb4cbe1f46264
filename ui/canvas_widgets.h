// The window's picture areas: each keeps its own raster, so what was drawn survives covering and
// resizing, and the engine's sinks only write into the raster; the screen is refreshed at the next
// event point.
#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>

#include "engine/host.h"
#include "engine/picture.h"

namespace quarrix::ui {

// The entropy map: a black raster, one pixel column per run of blocks.
class EntropyMapView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 520;
    static constexpr int kHeight = 25;
    explicit EntropyMapView(QWidget* parent = nullptr);
    void clear();
    // Columns outside the raster are clipped.
    void drawColumn(std::int64_t x, Rgb colour);
    const QImage& raster() const { return image_; }
    QSize sizeHint() const override { return {kWidth, kHeight}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QImage image_;
};

// The progress bar: light grey, the text centred, and an inverting box up to the progress.
class ProgressBarView : public QWidget {
    Q_OBJECT
public:
    explicit ProgressBarView(QWidget* parent = nullptr);
    // progress and total are fixed point; progress > total leaves the bar as it was. The screen
    // follows at the next update().
    void pbUpdate(std::int64_t progress, std::int64_t total, const QString& msg);
    void clear();
    QString text() const { return text_; }
    double fraction() const { return fraction_; }
    QSize sizeHint() const override { return {260, 22}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool drawn_ = false;
    QString text_;
    double fraction_ = 0.0;
};

// The preview box: grey background, the picture fitted and centred, or "No Preview Available".
class PreviewView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 524;  // 7860 x 5880 twips at 15 twips a pixel
    static constexpr int kHeight = 392;
    explicit PreviewView(QWidget* parent = nullptr);
    void clear();
    void paintPicture(const Picture& picture, const PreviewGeometry& g);
    void paintNoPreview();
    const QImage& raster() const { return image_; }
    bool showsNoPreview() const { return noPreview_; }
    QSize sizeHint() const override { return {kWidth, kHeight}; }

signals:
    void doubleClicked();

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;

private:
    QImage image_;
    bool noPreview_ = false;
};

// An indicator lamp: a small filled circle, one colour idle and another lit.
class LampView : public QWidget {
    Q_OBJECT
public:
    LampView(QColor idle, QColor lit, QWidget* parent = nullptr);
    void setLit(bool lit);
    bool isLit() const { return lit_; }
    QSize sizeHint() const override { return {14, 14}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor idle_, lit_colour_;
    bool lit_ = false;
};

// The small picture of the map's colour scale between "Lo" and "Hi".
class ScaleView : public QWidget {
    Q_OBJECT
public:
    explicit ScaleView(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {64, 12}; }

protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace quarrix::ui
