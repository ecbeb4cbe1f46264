// While the scan waits inside a request to a slow card (a failing one retries for seconds), the
// window goes on painting and hears its Cancel (the button, Esc), but no other input: anything else
// would start work in the middle of a read.
#pragma once

#include <QObject>

#include <functional>

class QWidget;

namespace quarrix {

class CardWait : public QObject {
public:
    CardWait(QWidget* cancelButton, std::function<void()> cancel, QObject* parent = nullptr);
    // The events that came meanwhile, with input other than Cancel dropped. Does nothing when called
    // from inside itself.
    void processEvents();

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    QWidget* cancelButton_;
    std::function<void()> cancel_;
    bool inside_ = false;
};

}  // namespace quarrix
