#include "ui/canvas_widgets.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

#include "engine/engine.h"
#include "engine/scan_state.h"

namespace quarrix::ui {

namespace {

QImage makeRaster(QWidget* w, int width, int height, QColor fill) {
    const qreal dpr = w->devicePixelRatioF();
    QImage img(QSize(qRound(width * dpr), qRound(height * dpr)), QImage::Format_RGB32);
    img.setDevicePixelRatio(dpr);
    img.fill(fill);
    return img;
}

}  // namespace

EntropyMapView::EntropyMapView(QWidget* parent) : QWidget(parent) {
    // One raster pixel per map column, whatever the screen scale: the engine counts in map pixels.
    image_ = QImage(kWidth, kHeight, QImage::Format_RGB32);
    image_.fill(Qt::black);
    setFixedSize(kWidth, kHeight);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void EntropyMapView::clear() {
    image_.fill(Qt::black);
    update();
}

void EntropyMapView::drawColumn(std::int64_t x, Rgb c) {
    if (x < 0 || x >= kWidth) return;
    // Called for every block of a scan: one detach check, and nothing to do for a column that
    // already has the colour.
    const QRgb v = qRgb(c.r, c.g, c.b);
    const int col = static_cast<int>(x);
    const qsizetype stride = image_.bytesPerLine() / static_cast<qsizetype>(sizeof(QRgb));
    QRgb* p = reinterpret_cast<QRgb*>(image_.bits()) + col;
    if (*p == v) return;
    for (int y = 0; y < kHeight; ++y, p += stride) *p = v;
}

void EntropyMapView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(rect(), image_);
}

ProgressBarView::ProgressBarView(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(20);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ProgressBarView::pbUpdate(std::int64_t progress, std::int64_t total, const QString& msg) {
    if (progress > total) return;
    double ratio = total > 0 ? static_cast<double>(progress) / static_cast<double>(total) : 0.0;
    const std::int64_t percent = roundHalfEven(ratio * 100.0);
    text_ = msg + QLatin1Char(' ') + QString::number(percent) + QLatin1Char('%');
    fraction_ = ratio;
    drawn_ = true;  // painted at the next event point
}

void ProgressBarView::clear() {
    drawn_ = false;
    text_.clear();
    fraction_ = 0.0;
    update();
}

void ProgressBarView::paintEvent(QPaintEvent*) {
    QImage img = makeRaster(this, width(), height(), QColor(192, 192, 192));
    if (drawn_) {
        QPainter p(&img);
        p.setPen(Qt::black);
        QFontMetrics fm(font());
        const int tw = fm.horizontalAdvance(text_);
        const int th = fm.height();
        const int x = (width() - tw) / 2;
        const int y = (height() - th) / 2;
        p.drawText(QRect(x, y, tw, th), Qt::AlignLeft | Qt::AlignTop, text_);
        // Inverting box: the grey turns dark and the black text light where it covers them.
        p.setCompositionMode(QPainter::RasterOp_NotDestination);
        const double boxW = std::clamp(fraction_, 0.0, 1.0) * width();
        p.fillRect(QRectF(0, 0, boxW, height()), Qt::black);
    }
    QPainter w(this);
    w.drawImage(0, 0, img);
}

PreviewView::PreviewView(QWidget* parent) : QWidget(parent) {
    setFixedSize(kWidth, kHeight);
    setAttribute(Qt::WA_OpaquePaintEvent);
    QFont f = font();
    f.setBold(true);
    f.setPointSizeF(9.75);
    setFont(f);
    image_ = makeRaster(this, kWidth, kHeight, QColor(128, 128, 128));
}

void PreviewView::clear() {
    image_ = makeRaster(this, kWidth, kHeight, QColor(128, 128, 128));
    noPreview_ = false;
    update();
}

void PreviewView::paintPicture(const Picture& pic, const PreviewGeometry& g) {
    if (!g.ok || pic.pixelWidth <= 0 || pic.pixelHeight <= 0 ||
        pic.rgb.size() < static_cast<std::size_t>(pic.pixelWidth) * pic.pixelHeight * 3) {
        paintNoPreview();
        return;
    }
    image_ = makeRaster(this, kWidth, kHeight, QColor(128, 128, 128));
    const QImage src(pic.rgb.data(), pic.pixelWidth, pic.pixelHeight, pic.pixelWidth * 3, QImage::Format_RGB888);
    QPainter p(&image_);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(g.x, g.y, static_cast<double>(g.w), static_cast<double>(g.h)), src);
    noPreview_ = false;
    update();
}

void PreviewView::paintNoPreview() {
    image_ = makeRaster(this, kWidth, kHeight, QColor(128, 128, 128));
    QPainter p(&image_);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    const QString text = QStringLiteral("No Preview Available");
    QFontMetrics fm(font());
    const double x = kWidth / 2.0 - fm.horizontalAdvance(text) / 2.0;
    const double y = kHeight / 2.0 - fm.height() / 2.0;
    p.drawText(QRectF(x, y, fm.horizontalAdvance(text) + 1, fm.height()), Qt::AlignLeft | Qt::AlignTop, text);
    noPreview_ = true;
    update();
}

void PreviewView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(QPointF(0, 0), image_);
}

void PreviewView::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) emit doubleClicked();
}

LampView::LampView(QColor idle, QColor lit, QWidget* parent) : QWidget(parent), idle_(idle), lit_colour_(lit) {
    setFixedSize(14, 14);
}

void LampView::setLit(bool lit) {
    if (lit == lit_) return;
    lit_ = lit;
    update();
}

void LampView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.setBrush(lit_ ? lit_colour_ : idle_);
    p.drawEllipse(QRectF(1.5, 1.5, width() - 3, height() - 3));
}

ScaleView::ScaleView(QWidget* parent) : QWidget(parent) { setFixedSize(64, 12); }

void ScaleView::paintEvent(QPaintEvent*) {
    // The map's own colour rule from 0 to 7.99 bits per byte, left to right.
    QPainter p(this);
    const int w = width();
    for (int x = 0; x < w; ++x) {
        const Rgb c = mapColour(7.99 * x / (w - 1));
        p.setPen(QColor(c.r, c.g, c.b));
        p.drawLine(x, 0, x, height() - 1);
    }
    p.setPen(QColor(90, 90, 90));
    p.setBrush(Qt::NoBrush);
    p.drawRect(0, 0, w - 1, height() - 1);
}

}  // namespace quarrix::ui
