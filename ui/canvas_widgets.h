// The window's picture areas: each keeps its own raster, so what was drawn survives covering and
// resizing, and the engine's sinks only write into the raster; the screen is refreshed at the next
// event point.
#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/host.h"
#include "engine/picture.h"

namespace quarrix::ui {

// The entropy map: a black raster, one pixel column per run of blocks. The raster takes the
// widget's width in screen pixels when it is cleared (before each scan), and is stretched to
// whatever width the widget has later, so a resize during a scan never moves a column.
class EntropyMapView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 520;  // the width it asks for
    static constexpr int kHeight = 25;
    static constexpr int kMinWidth = 160;
    explicit EntropyMapView(QWidget* parent = nullptr);
    // Blackens the map and sizes the raster to the widget as it is now.
    void clear();
    // Columns outside the raster are clipped.
    void drawColumn(std::int64_t x, Rgb colour);
    // As drawColumn, also noting which block and entropy went into the column for its tool-tip.
    void drawBlock(std::int64_t x, std::int64_t block, double entropy, Rgb colour);
    int columns() const { return image_.width(); }
    const QImage& raster() const { return image_; }
    QSize sizeHint() const override { return {kWidth, kHeight}; }
    QSize minimumSizeHint() const override { return {kMinWidth, kHeight}; }
    // The column under a point of the widget, and the text its tool-tip shows.
    int columnAt(int widgetX) const;
    QString columnText(int column) const;

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    // What went into one column: the colour only tells of the last block drawn there.
    struct ColumnStats {
        std::int64_t firstBlock = -1, lastBlock = -1;
        float lowest = 0, highest = 0;
    };
    QImage image_;
    std::vector<ColumnStats> stats_;
};

// The progress bar: light grey, the text centred, and an inverting box up to the progress.
class ProgressBarView : public QWidget {
    Q_OBJECT
public:
    explicit ProgressBarView(QWidget* parent = nullptr);
    // progress and total are fixed point; progress > total leaves the bar as it was. The screen
    // follows at the next update().
    void pbUpdate(std::int64_t progress, std::int64_t total, const QString& msg);
    // A text of its own and how far the bar is filled (0 to 1).
    void show(const QString& text, double fraction);
    using QWidget::show;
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
// It grows with the window; on a resize the picture is fitted again by the same rule.
class PreviewView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 524;  // 7860 x 5880 twips at 15 twips a pixel: the size it asks for
    static constexpr int kHeight = 392;
    explicit PreviewView(QWidget* parent = nullptr);
    void clear();
    // g was worked out for the box as it is now.
    void paintPicture(const Picture& picture, const PreviewGeometry& g);
    void paintPicture(std::shared_ptr<const Picture> picture, const PreviewGeometry& g);
    void paintNoPreview();
    const QImage& raster() const { return image_; }
    bool showsNoPreview() const { return noPreview_; }
    // The picture shown, and where it is drawn in the box as it is now.
    const std::shared_ptr<const Picture>& picture() const { return picture_; }
    PreviewGeometry geometryNow() const { return geometry_; }
    QSize sizeHint() const override { return {kWidth, kHeight}; }
    QSize minimumSizeHint() const override { return {200, 150}; }

signals:
    void doubleClicked();
    // The box changed size while showing a picture (which was fitted again).
    void refitted();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;

private:
    void render();

    QImage image_;
    std::shared_ptr<const Picture> picture_;
    PreviewGeometry geometry_;
    bool noPreview_ = false;
};

// An indicator lamp: a small filled circle, one colour idle and another lit.
class LampView : public QWidget {
    Q_OBJECT
public:
    // name is what it tells a screen reader ("Repairing"); its description says whether it is lit.
    LampView(QColor idle, QColor lit, const QString& name, QWidget* parent = nullptr);
    void setLit(bool lit);
    bool isLit() const { return lit_; }
    QSize sizeHint() const override { return {14, 14}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor idle_, lit_colour_;
    QString name_;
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
