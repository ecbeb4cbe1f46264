#include "ui/card_wait.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QWidget>

namespace quarrix {

CardWait::CardWait(QWidget* cancelButton, std::function<void()> cancel, QObject* parent)
    : QObject(parent), cancelButton_(cancelButton), cancel_(std::move(cancel)) {}

void CardWait::processEvents() {
    if (inside_) return;
    inside_ = true;
    QCoreApplication::instance()->installEventFilter(this);
    QCoreApplication::processEvents();
    QCoreApplication::instance()->removeEventFilter(this);
    inside_ = false;
}

bool CardWait::eventFilter(QObject* o, QEvent* e) {
    switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::DragEnter:
    case QEvent::Drop:
        // A window passes input on to the widget under the pointer, where it is judged.
        if (o->isWindowType()) return false;
        return o != cancelButton_;
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
        if (o->isWindowType()) return false;
        if (static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape && e->type() == QEvent::KeyPress) cancel_();
        // Escape is let through as a key, not a shortcut, so it is heard once.
        if (static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape && e->type() == QEvent::ShortcutOverride) {
            e->accept();
            return false;
        }
        return true;
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
        return !o->isWindowType();
    case QEvent::Close:
        // Closing asks to cancel first; inside a read it is refused, as a close box is during a
        // modal step.
        if (o->isWindowType()) return false;
        e->ignore();
        return true;
    default:
        return false;
    }
}

}  // namespace quarrix
