#include "ui/canvas_widgets.h"

#include <QFontMetrics>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "engine/jpeg/render_check.h"
#include "engine/scan/entropy.h"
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
    // One raster pixel per map column: the engine counts in map pixels.
    image_ = QImage(kWidth, kHeight, QImage::Format_RGB32);
    image_.fill(Qt::black);
    stats_.assign(kWidth, {});
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName("Entropy map");
    setAccessibleDescription(
        "One column per run of blocks: dark for low entropy, bright green for compressed data such as "
        "photos, "
        "blue-green for encrypted-looking data. Point at a column for its blocks and their entropy.");
}

void EntropyMapView::clear() {
    // A map laid out in the window takes its width on the screen, one column per screen pixel;
    // one not yet shown keeps the width it has.
    const int w = isVisible() ? std::max(kMinWidth, qRound(width() * devicePixelRatioF())) : image_.width();
    if (w != image_.width()) image_ = QImage(w, kHeight, QImage::Format_RGB32);
    image_.fill(Qt::black);
    stats_.assign(static_cast<std::size_t>(w), {});
    update();
}

void EntropyMapView::drawColumn(std::int64_t x, Rgb c) {
    if (x < 0 || x >= image_.width()) return;
    // Called for every block of a scan: one detach check, and nothing to do for a column that
    // already has the colour.
    const QRgb v = qRgb(c.r, c.g, c.b);
    const int col = static_cast<int>(x);
    const qsizetype stride = image_.bytesPerLine() / static_cast<qsizetype>(sizeof(QRgb));
    QRgb* p = reinterpret_cast<QRgb*>(image_.bits()) + col;
    if (*p == v) return;
    for (int y = 0; y < kHeight; ++y, p += stride) *p = v;
}

void EntropyMapView::drawBlock(std::int64_t x, std::int64_t block, double entropy, Rgb colour) {
    if (x < 0 || x >= image_.width()) return;
    ColumnStats& st = stats_[static_cast<std::size_t>(x)];
    const float e = static_cast<float>(entropy);
    if (st.firstBlock < 0) {
        st.firstBlock = block;
        st.lowest = st.highest = e;
    } else {
        st.lowest = std::min(st.lowest, e);
        st.highest = std::max(st.highest, e);
    }
    st.lastBlock = block;
    drawColumn(x, colour);
}

int EntropyMapView::columnAt(int widgetX) const {
    if (width() <= 0 || widgetX < 0 || widgetX >= width()) return -1;
    return std::min(image_.width() - 1,
                    static_cast<int>(static_cast<double>(widgetX) * image_.width() / width()));
}

QString EntropyMapView::columnText(int column) const {
    if (column < 0 || column >= static_cast<int>(stats_.size())) return {};
    const ColumnStats& st = stats_[static_cast<std::size_t>(column)];
    if (st.firstBlock < 0) return {};
    QString text = st.firstBlock == st.lastBlock
                       ? QStringLiteral("Block %1").arg(st.firstBlock)
                       : QStringLiteral("Blocks %1 to %2").arg(st.firstBlock).arg(st.lastBlock);
    text += QStringLiteral("\nHighest entropy: %1\nLowest entropy: %2")
                .arg(QString::number(st.highest, 'f', 3), QString::number(st.lowest, 'f', 3));
    return text;
}

bool EntropyMapView::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        QString text = columnText(columnAt(help->pos().x()));
        // The line about the last file found stays under the column's own.
        if (!toolTip().isEmpty()) text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + toolTip();
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, this, QRect(help->pos().x(), 0, 1, height()));
        return true;
    }
    return QWidget::event(e);
}

void EntropyMapView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(rect(), image_);
}

ProgressBarView::ProgressBarView(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(20);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName("Progress");
    setAccessibleDescription("No action running");
}

void ProgressBarView::pbUpdate(std::int64_t progress, std::int64_t total, const QString& msg) {
    if (progress > total) return;
    double ratio = total > 0 ? static_cast<double>(progress) / static_cast<double>(total) : 0.0;
    const std::int64_t percent = roundHalfEven(ratio * 100.0);
    QString text = msg + QLatin1Char(' ') + QString::number(percent) + QLatin1Char('%');
    if (text != text_) {
        text_ = std::move(text);
        setAccessibleDescription(text_);
    }
    fraction_ = ratio;
    drawn_ = true;  // painted at the next event point
}

void ProgressBarView::show(const QString& text, double fraction) {
    if (text != text_) {
        text_ = text;
        setAccessibleDescription(text_);
    }
    fraction_ = fraction;
    drawn_ = true;
}

void ProgressBarView::clear() {
    drawn_ = false;
    text_.clear();
    setAccessibleDescription("No action running");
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
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName("Preview");
    setAccessibleDescription(
        "The photo found last, or the one chosen in the list. Double click, or press Enter, to view the list "
        "of virtual clusters.");
    QFont f = font();
    f.setBold(true);
    f.setPointSizeF(9.75);
    setFont(f);
    resize(kWidth, kHeight);
    render();
}

void PreviewView::clear() {
    picture_.reset();
    geometry_ = {};
    noPreview_ = false;
    render();
}

void PreviewView::paintPicture(const Picture& pic, const PreviewGeometry& g) {
    paintPicture(std::make_shared<Picture>(pic), g);
}

void PreviewView::paintPicture(std::shared_ptr<const Picture> pic, const PreviewGeometry& g) {
    if (!pic || !g.ok || pic->pixelWidth <= 0 || pic->pixelHeight <= 0 ||
        pic->rgb.size() < static_cast<std::size_t>(pic->pixelWidth) * pic->pixelHeight * 3) {
        paintNoPreview();
        return;
    }
    picture_ = std::move(pic);
    geometry_ = g;
    noPreview_ = false;
    render();
}

void PreviewView::paintNoPreview() {
    picture_.reset();
    geometry_ = {};
    noPreview_ = true;
    render();
}

void PreviewView::render() {
    const int a = std::max(1, width()), b = std::max(1, height());
    image_ = makeRaster(this, a, b, QColor(128, 128, 128));
    QPainter p(&image_);
    if (picture_) {
        const Picture& pic = *picture_;
        const QImage src(pic.rgb.data(), pic.pixelWidth, pic.pixelHeight, pic.pixelWidth * 3,
                         QImage::Format_RGB888);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(geometry_.x, geometry_.y, static_cast<double>(geometry_.w),
                           static_cast<double>(geometry_.h)),
                    src);
    } else if (noPreview_) {
        p.setFont(font());
        p.setPen(palette().color(QPalette::WindowText));
        const QString text = QStringLiteral("No Preview Available");
        QFontMetrics fm(font());
        const double x = a / 2.0 - fm.horizontalAdvance(text) / 2.0;
        const double y = b / 2.0 - fm.height() / 2.0;
        p.drawText(QRectF(x, y, fm.horizontalAdvance(text) + 1, fm.height()), Qt::AlignLeft | Qt::AlignTop,
                   text);
    }
    update();
}

void PreviewView::resizeEvent(QResizeEvent*) {
    if (picture_) geometry_ = previewGeometry(width(), height(), picture_->width, picture_->height);
    render();
    if (picture_) emit refitted();
}

void PreviewView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(QPointF(0, 0), image_);
    if (hasFocus()) {
        // The keyboard can open the cluster list from here, so show where the focus is.
        QStyleOptionFocusRect o;
        o.initFrom(this);
        o.rect = rect().adjusted(1, 1, -1, -1);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &o, &p, this);
    }
}

void PreviewView::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) emit doubleClicked();
}

void PreviewView::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        emit doubleClicked();
        return;
    }
    QWidget::keyPressEvent(e);
}

void PreviewView::focusInEvent(QFocusEvent* e) {
    QWidget::focusInEvent(e);
    update();
}

void PreviewView::focusOutEvent(QFocusEvent* e) {
    QWidget::focusOutEvent(e);
    update();
}

LampView::LampView(QColor idle, QColor lit, const QString& name, QWidget* parent)
    : QWidget(parent), idle_(idle), lit_colour_(lit), name_(name) {
    setFixedSize(14, 14);
    setAccessibleName(name + " lamp");
    setAccessibleDescription(name + ": off");
}

void LampView::setLit(bool lit) {
    if (lit == lit_) return;
    lit_ = lit;
    setAccessibleDescription(name_ + (lit ? ": lit" : ": off"));
    update();
}

void LampView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.setBrush(lit_ ? lit_colour_ : idle_);
    p.drawEllipse(QRectF(1.5, 1.5, width() - 3, height() - 3));
}

ScaleView::ScaleView(QWidget* parent) : QWidget(parent) {
    setFixedSize(64, 12);
    setAccessibleName("Entropy colour scale");
    setAccessibleDescription("From black for low entropy to bright green for high entropy");
}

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
