#include "MessageWindow.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace {

const QEvent::Type PostedMessageType = static_cast<QEvent::Type>(QEvent::registerEventType());

class PostedMessage : public QEvent {
public:
    explicit PostedMessage(const TMessage& m) : QEvent(PostedMessageType), Message(m) {}
    TMessage Message;
};

} // namespace

class TMessageWindow::Receiver : public QObject {
public:
    explicit Receiver(TWndProc proc) : Proc(std::move(proc)) {}
    bool event(QEvent* e) override {
        if (e->type() != PostedMessageType)
            return QObject::event(e);
        TMessage m = static_cast<PostedMessage*>(e)->Message;
        Proc(m);
        return true;
    }
    TWndProc Proc;
};

TMessageWindow::TMessageWindow(TWndProc wndProc)
    : Receiver_(std::make_unique<Receiver>(std::move(wndProc))) {}

// ~QObject removes the events still posted to the receiver, so none is handled later.
TMessageWindow::~TMessageWindow() = default;

void TMessageWindow::Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    QCoreApplication::postEvent(Receiver_.get(), new PostedMessage(TMessage{msg, wParam, lParam, 0}));
}

intptr_t TMessageWindow::DefWindowProc(TMessage& message) {
    message.Result = 0;
    return 0;
}
