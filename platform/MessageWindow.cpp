#include "MessageWindow.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <deque>
#include <mutex>

namespace {

const QEvent::Type DrainType = static_cast<QEvent::Type>(QEvent::registerEventType());

} // namespace

// Posted messages wait in a queue of the window's own; Qt carries one event per burst
// that tells the main thread to take them out, so a burst costs one allocation and
// one wake of the main thread instead of one of each per message.
class TMessageWindow::Receiver : public QObject {
public:
    explicit Receiver(TWndProc proc) : Proc(std::move(proc)) {}

    bool event(QEvent* e) override {
        if (e->type() != DrainType)
            return QObject::event(e);
        // As many as wait now: a poster that never stops must not keep the main
        // thread here, away from its other events. One at a time, so that a procedure
        // which handles events itself still sees every message in posting order.
        size_t left = 0;
        {
            std::lock_guard<std::mutex> lock(Lock);
            left = Queue.size();
        }
        for (; left > 0; --left) {
            TMessage m;
            {
                std::lock_guard<std::mutex> lock(Lock);
                if (Queue.empty())
                    break; // taken by a drain that the procedure ran
                m = Queue.front();
                Queue.pop_front();
            }
            Proc(m);
        }
        std::lock_guard<std::mutex> lock(Lock);
        DrainPosted = !Queue.empty();
        if (DrainPosted)
            QCoreApplication::postEvent(this, new QEvent(DrainType));
        return true;
    }

    void Post(const TMessage& m) {
        std::lock_guard<std::mutex> lock(Lock);
        Queue.push_back(m);
        if (DrainPosted)
            return; // the event that is on its way takes this message too
        DrainPosted = true;
        QCoreApplication::postEvent(this, new QEvent(DrainType));
    }

    TWndProc Proc;
    std::mutex Lock;            // guards the two below; any posting thread and the main thread
    std::deque<TMessage> Queue; // posted, not yet handled
    bool DrainPosted = false;   // a drain event is queued and will look at Queue
};

TMessageWindow::TMessageWindow(TWndProc wndProc)
    : Receiver_(std::make_unique<Receiver>(std::move(wndProc))) {}

// ~QObject removes the drain event still posted, so no message is handled later.
TMessageWindow::~TMessageWindow() = default;

void TMessageWindow::Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    Receiver_->Post(TMessage{msg, wParam, lParam, 0});
}

intptr_t TMessageWindow::DefWindowProc(TMessage& message) {
    message.Result = 0;
    return 0;
}
