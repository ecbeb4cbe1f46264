#include "ui/icons.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <functional>

namespace quarrix::ui {

namespace {

// Paints the same drawing at the sizes a button or a title bar asks for, in a 24 x 24 design grid.
QIcon paintedIcon(const std::function<void(QPainter&)>& draw) {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / 24.0, size / 24.0);
        draw(p);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

void arrowHead(QPainter& p, QPointF tip, double angleDeg, double len, const QColor& c) {
    const double a = qDegreesToRadians(angleDeg);
    QPointF back(tip.x() - len * std::cos(a), tip.y() - len * std::sin(a));
    QPointF side(-std::sin(a) * len * 0.6, std::cos(a) * len * 0.6);
    QPainterPath path;
    path.moveTo(tip);
    path.lineTo(back + side);
    path.lineTo(back - side);
    path.closeSubpath();
    p.fillPath(path, c);
}

void box(QPainter& p, double x, double y, bool ticked) {
    p.setPen(QPen(QColor(50, 60, 80), 1.4));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(x, y, 6, 6), 1, 1);
    if (ticked) {
        p.setPen(QPen(QColor(20, 140, 40), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath t;
        t.moveTo(x + 1.2, y + 3.2);
        t.lineTo(x + 2.6, y + 4.8);
        t.lineTo(x + 5.2, y + 1.2);
        p.setBrush(Qt::NoBrush);
        p.drawPath(t);
    }
}

void boxes(QPainter& p, bool ticked) {
    for (int i = 0; i < 3; ++i) {
        box(p, 2, 2 + i * 7.3, ticked);
        p.setPen(QPen(QColor(80, 80, 80), 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(11, 5 + i * 7.3), QPointF(22, 5 + i * 7.3));
    }
}

}  // namespace

QIcon refreshIcon() {
    return paintedIcon([](QPainter& p) {
        const QColor c(30, 90, 170);
        p.setPen(QPen(c, 2.6, Qt::SolidLine, Qt::FlatCap));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(4, 4, 16, 16), 60 * 16, 280 * 16);
        arrowHead(p, QPointF(17.5, 4.2), -10, 6, c);
    });
}

QIcon selectAllIcon() {
    return paintedIcon([](QPainter& p) { boxes(p, true); });
}
QIcon deselectAllIcon() {
    return paintedIcon([](QPainter& p) { boxes(p, false); });
}

QIcon saveIcon() {
    return paintedIcon([](QPainter& p) {
        p.setPen(QPen(QColor(20, 40, 90), 1.2));
        p.setBrush(QColor(50, 90, 170));
        QPainterPath body;
        body.moveTo(3, 3);
        body.lineTo(18, 3);
        body.lineTo(21, 6);
        body.lineTo(21, 21);
        body.lineTo(3, 21);
        body.closeSubpath();
        p.drawPath(body);
        p.setBrush(QColor(235, 235, 235));
        p.drawRect(QRectF(6, 3, 11, 7));
        p.setBrush(QColor(50, 90, 170));
        p.drawRect(QRectF(13, 4.2, 2.4, 4.6));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(6, 13, 12, 8));
    });
}

QIcon browseIcon() {
    return paintedIcon([](QPainter& p) {
        p.setPen(QPen(QColor(150, 100, 10), 1.2));
        p.setBrush(QColor(230, 180, 60));
        QPainterPath back;
        back.moveTo(2, 5);
        back.lineTo(9, 5);
        back.lineTo(11, 7);
        back.lineTo(20, 7);
        back.lineTo(20, 19);
        back.lineTo(2, 19);
        back.closeSubpath();
        p.drawPath(back);
        p.setBrush(QColor(250, 210, 100));
        QPainterPath front;
        front.moveTo(2, 19);
        front.lineTo(6, 10);
        front.lineTo(23, 10);
        front.lineTo(19.5, 19);
        front.closeSubpath();
        p.drawPath(front);
    });
}

QIcon resetIcon() {
    return paintedIcon([](QPainter& p) {
        const QColor c(160, 50, 30);
        p.setPen(QPen(c, 2.6, Qt::SolidLine, Qt::FlatCap));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(4, 5, 16, 15), -200 * 16, 250 * 16);
        arrowHead(p, QPointF(3.2, 8.5), 110, 6, c);
    });
}

QIcon appIcon() {
    return paintedIcon([](QPainter& p) {
        // A camera card with a landscape photo on its label.
        QPainterPath card;
        card.moveTo(4, 1.5);
        card.lineTo(16, 1.5);
        card.lineTo(20.5, 6);
        card.lineTo(20.5, 22.5);
        card.lineTo(4, 22.5);
        card.closeSubpath();
        p.setPen(QPen(QColor(20, 30, 50), 1));
        p.setBrush(QColor(40, 55, 85));
        p.drawPath(card);
        for (int i = 0; i < 4; ++i) p.fillRect(QRectF(6.5 + i * 2.4, 2.8, 1.4, 3.2), QColor(230, 190, 60));
        QRectF photo(6, 9, 12.5, 11.5);
        QLinearGradient sky(photo.topLeft(), photo.bottomLeft());
        sky.setColorAt(0, QColor(90, 170, 240));
        sky.setColorAt(1, QColor(200, 230, 255));
        p.setPen(Qt::NoPen);
        p.fillRect(photo, sky);
        QPainterPath hill;
        hill.moveTo(photo.left(), photo.bottom());
        hill.lineTo(photo.left(), photo.top() + 8);
        hill.quadTo(photo.left() + 4, photo.top() + 4, photo.left() + 8, photo.top() + 7.5);
        hill.quadTo(photo.left() + 10.5, photo.top() + 6, photo.right(), photo.top() + 7);
        hill.lineTo(photo.right(), photo.bottom());
        hill.closeSubpath();
        p.fillPath(hill, QColor(40, 150, 60));
        p.setBrush(QColor(255, 220, 60));
        p.drawEllipse(QPointF(photo.right() - 3, photo.top() + 3), 1.6, 1.6);
    });
}

QPixmap splashPicture(int width, int height, qreal pixelRatio) {
    // Drawn at the screen's own pixels: a picture drawn at 100 % and scaled up is soft at 150 %.
    const qreal ratio = pixelRatio > 0 ? pixelRatio : 1.0;
    QPixmap pm(QSize(qRound(width * ratio), qRound(height * ratio)));
    pm.setDevicePixelRatio(ratio);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, width, height);
    g.setColorAt(0, QColor(20, 35, 70));
    g.setColorAt(1, QColor(60, 110, 160));
    p.fillRect(QRect(0, 0, width, height), g);
    // A faint entropy map strip along the bottom, in the map's own colours.
    for (int x = 0; x < width; ++x) {
        const int v = (x * 37 + (x / 7) * 91) % 256;
        p.fillRect(QRectF(x, height - 18, 1, 12), v > 245 ? QColor(0, 192, 192) : QColor(0, v, 0));
    }
    appIcon().paint(&p, QRect(width - 120, 20, 96, 96));
    return pm;
}

}  // namespace quarrix::ui
