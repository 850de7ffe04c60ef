#include "MessageWindow.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <atomic>

namespace {

const QEvent::Type PostedMessageType = static_cast<QEvent::Type>(QEvent::registerEventType());

class PostedMessage : public QEvent {
public:
    explicit PostedMessage(const TMessage& m) : QEvent(PostedMessageType), Message(m) {}
    TMessage Message;
};

// Hands the event to Qt's posted-event list, which Qt grows and shifts under a lock of
// its own that ThreadSanitizer cannot see. Out of line, so that a report of Qt's work on
// the list shows this call as made from TMessageWindow::Post: tests/tsan.supp leaves
// out those reports by that frame, and no others of Qt Core.
[[gnu::noinline]] void PostToQtsList(QObject* Receiver, QEvent* Event) {
    QCoreApplication::postEvent(Receiver, Event);
}

} // namespace

class TMessageWindow::Receiver : public QObject {
public:
    explicit Receiver(TWndProc proc) : Proc(std::move(proc)) {}
    bool event(QEvent* e) override {
        // Pairs with the release in Post: Qt's queue orders the event's creation before
        // its delivery, but inside a library that ThreadSanitizer cannot see.
        Posted.load(std::memory_order_acquire);
        if (e->type() != PostedMessageType)
            return QObject::event(e);
        TMessage m = static_cast<PostedMessage*>(e)->Message;
        Proc(m);
        return true;
    }
    TWndProc Proc;
    std::atomic<uint64_t> Posted{0}; // any posting thread (release), main thread (acquire)
};

TMessageWindow::TMessageWindow(TWndProc wndProc)
    : Receiver_(std::make_unique<Receiver>(std::move(wndProc))) {}

// ~QObject removes the events still posted to the receiver, so none is handled later.
TMessageWindow::~TMessageWindow() {
    Receiver_->Posted.load(std::memory_order_acquire); // those events are freed here
}

void TMessageWindow::Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    auto* message = new PostedMessage(TMessage{msg, wParam, lParam, 0});
    Receiver_->Posted.fetch_add(1, std::memory_order_release);
    PostToQtsList(Receiver_.get(), message);
}

intptr_t TMessageWindow::DefWindowProc(TMessage& message) {
    message.Result = 0;
    return 0;
}

void ProcessPostedMessages() {
    QCoreApplication::sendPostedEvents();
}
