// Checks of a laid-out window that every window test can make: captions that do not fit their
// controls, sibling controls that overlap, and whether a window fits a screen.
#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QStringList>
#include <QWidget>

namespace quarrix::uitest {

// Controls whose caption does not fit, and sibling controls that overlap, inside top.
inline QStringList layoutProblems(QWidget* top) {
    QStringList problems;
    const auto widgets = top->findChildren<QWidget*>();
    auto name = [](QWidget* w) {
        QString n = w->objectName();
        if (auto* l = qobject_cast<QLabel*>(w)) n += " \"" + l->text().left(30) + "\"";
        if (auto* b = qobject_cast<QAbstractButton*>(w)) n += " \"" + b->text() + "\"";
        if (auto* g = qobject_cast<QGroupBox*>(w)) n += " \"" + g->title() + "\"";
        return QString(w->metaObject()->className()) + " " + n;
    };
    for (QWidget* w : widgets) {
        if (!w->isVisibleTo(top) || w->isWindow()) continue;
        const bool captioned = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) ||
                               qobject_cast<QComboBox*>(w) || qobject_cast<QGroupBox*>(w);
        if (!captioned) continue;
        if (auto* l = qobject_cast<QLabel*>(w); l && (l->wordWrap() || l->text().isEmpty())) {
            if (l->wordWrap() && l->height() < l->heightForWidth(l->width()) - 1)
                problems << "cut off at the bottom: " + name(w);
            continue;
        }
        if (w->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored) continue;
        const QSize need = w->minimumSizeHint();
        if (w->width() + 1 < need.width() || w->height() + 1 < need.height())
            problems << QString("clipped (%1x%2 < %3x%4): ")
                                .arg(w->width())
                                .arg(w->height())
                                .arg(need.width())
                                .arg(need.height()) +
                            name(w);
    }
    for (QWidget* a : widgets) {
        if (!a->isVisibleTo(top) || a->isWindow()) continue;
        for (QWidget* b : widgets) {
            if (a >= b || b->parentWidget() != a->parentWidget() || !b->isVisibleTo(top) || b->isWindow())
                continue;
            if (a->geometry().intersects(b->geometry())) problems << "overlap: " + name(a) + " / " + name(b);
        }
    }
    return problems;
}

}  // namespace quarrix::uitest
