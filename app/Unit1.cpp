#include "Unit1.h"

#include "VisibleText.h"
#include "uAdapter.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>

#include <algorithm>
#include <cmath>

TForm1* Form1 = nullptr;

namespace {

// The layout's coordinates and font sizes are in pixels at this resolution.
constexpr double DesignDpi = 120.0;

QString ShownText(const AnsiString& Text) {
    // ASCII is the same in both (the percentage, at the screen's pace): no conversion.
    if (std::all_of(Text.begin(), Text.end(), [](char c) { return (c & 0x80) == 0; }))
        return QString::fromLatin1(Text.data(), static_cast<qsizetype>(Text.size()));
    return QString::fromStdString(Utf8FromAnsi(Text));
}

} // namespace

// Delivers the form's close and the start button's key presses to the handlers
// named after them, without the form overriding any of its own operations.
class TFormEvents : public QObject {
public:
    explicit TFormEvents(TForm1* Form) : Form(Form) {}

    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (Watched == Form && Event->type() == QEvent::Close) {
            Form->FormClose(Form); // the close is never refused
        } else if (Watched == Form->btnStartTest && Event->type() == QEvent::KeyPress) {
            uint16_t key = VirtualKeyFromQt(static_cast<QKeyEvent*>(Event)->key());
            Form->btnStartTestKeyDown(Form->btnStartTest, key,
                                      static_cast<QKeyEvent*>(Event)->modifiers());
        }
        return false; // the controls go on handling the event as usual
    }

private:
    TForm1* const Form;
};

// The form's widgets as the shared handlers use them.
class TQtFormControls : public TFormControls {
public:
    explicit TQtFormControls(TForm1& Form) : Form(Form) {}

    void ClearLog() override { Form.Log->clear(); }
    void RepaintLog() override { Form.Log->viewport()->repaint(); }
    // The control sizes itself to its text.
    void SetPercentage(const AnsiString& Text) override {
        Form.StaticText2->setText(ShownText(Text));
    }
    void SetProgressMax(int32_t Max) override { Form.Bar1->setMaximum(Max); }
    int32_t ProgressMax() const override { return Form.Bar1->maximum(); }
    void SetProgressPosition(int32_t Position) override { Form.Bar1->setValue(Position); }
    void PaintProgressNow() override { Form.StaticText2->repaint(); }
    void EnableModeQuery(bool Enabled) override { Form.Button1->setEnabled(Enabled); }
    void ProcessEvents() override { QApplication::processEvents(); }
    bool ErrorDialog(const AnsiString& Text, bool WithCancel) override {
        return ::ErrorDialog(&Form, Text, WithCancel);
    }

private:
    TForm1& Form;
};

void PrepareWindowSystem() {
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");
}

TForm1::TForm1(QWidget* Parent) : QWidget(Parent) {
    Form1 = this;
    setupUi(this);
    SetControlTexts();
    ScaleToScreen();
    move(0, 0);
    // The window's face is the system's button face, as dialogs of the platform are.
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);

    Controls = std::make_unique<TQtFormControls>(*this);
    Events = std::make_unique<TFormEvents>(this);
    installEventFilter(Events.get());
    btnStartTest->installEventFilter(Events.get());
    connect(btnStartTest, &QPushButton::clicked, this, [this] { btnStartTestClick(btnStartTest); });
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(Button1); });
    btnStartTest->setFocus();

    FormCreate(this);
}

TForm1::~TForm1() {
    FormDestroy(this);
    removeEventFilter(Events.get());
    btnStartTest->removeEventFilter(Events.get());
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::SetControlTexts() {
    setWindowTitle(ShownText(AnsiFromUtf8("Программатор для DOZ Iviro")));
    btnStartTest->setText(ShownText(AnsiFromUtf8("Начать программирование")));
    Button1->setText(ShownText(AnsiFromUtf8("Запрос режима работы")));
    Label1->setText(ShownText(AnsiFromUtf8("Обновление  DOZ Iviro ")));
    Label2->setText(ShownText(AnsiFromUtf8("до версии P.54 от 09-02-2011")));
    Label3->setText(ShownText(AnsiFromUtf8("Ход выполнения :")));
}

// Positions, sizes and font pixel sizes are scaled from the layout's resolution to
// the screen's; labels that size themselves do so afterwards, in their scaled font.
void TForm1::ScaleToScreen() {
    const double factor = logicalDpiY() / DesignDpi;
    auto scaled = [factor](int v) { return static_cast<int>(std::lround(v * factor)); };
    auto scaleFont = [&](QWidget* w) {
        bool ok = false;
        int px = w->property("designPixelSize").toInt(&ok);
        if (!ok || px <= 0)
            return;
        QFont f = w->font();
        f.setPixelSize(std::max(1, scaled(px)));
        w->setFont(f);
    };
    scaleFont(this);
    const QRect client = geometry();
    for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QRect r = w->geometry();
        w->setGeometry(scaled(r.x()), scaled(r.y()), scaled(r.width()), scaled(r.height()));
        scaleFont(w);
        if (w->property("autoSize").toBool())
            w->adjustSize();
    }
    resize(scaled(client.width()), scaled(client.height()));
}

void TForm1::FormCreate(QObject* /*Sender*/) {
    Adapter = CreateFormAdapter([this](TAdapter* Sender, TLanMsg& Msg, bool& Handled) {
        AdapterPreview(Sender, Msg, Handled);
    });
}

void TForm1::FormClose(QObject* /*Sender*/) {
    StopRequested = true;
}

void TForm1::FormDestroy(QObject* /*Sender*/) {
    Adapter.reset();
}

void TForm1::AdapterPreview(TAdapter* /*Sender*/, TLanMsg& /*Msg*/, bool& /*Handled*/) {}

void TForm1::btnStartTestClick(QObject* /*Sender*/) {
    const QScreen* Screen = screen();
    RunFromStartButton(*Adapter, *Controls, StopRequested, RunInProgress,
                       RefreshIntervalFor(Screen != nullptr ? Screen->refreshRate() : 0.0));
}

void TForm1::btnStartTestKeyDown(QObject* /*Sender*/, uint16_t& Key,
                                 Qt::KeyboardModifiers /*Shift*/) {
    StopOnEscape(Key, *Controls, StopRequested);
}

void TForm1::Button1Click(QObject* /*Sender*/) {
    QueryModeFromButton(*Adapter, *Controls);
}

// One call, one line: a line break in the text is shown, never taken (the log may carry
// text from outside the program).
void AddLogLine(const AnsiString& TextWhenTrue, const AnsiString& TextWhenFalse, bool Condition) {
    if (Form1 == nullptr)
        return;
    Form1->Log->appendPlainText(ShownText(OneLineText(Condition ? TextWhenTrue : TextWhenFalse)));
    QPalette p = Form1->Log->palette();
    p.setColor(QPalette::Text, Qt::black);
    Form1->Log->setPalette(p);
}

bool ErrorDialog(QWidget* Parent, const AnsiString& Text, bool WithCancel) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), ShownText(Text),
                    WithCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok, Parent);
    box.setDefaultButton(QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("OK"));
    if (WithCancel)
        box.button(QMessageBox::Cancel)->setText(QStringLiteral("Cancel"));
    return box.exec() == QMessageBox::Ok;
}

uint16_t VirtualKeyFromQt(int QtKey) {
    switch (QtKey) {
    case Qt::Key_Escape:
        return 27;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 13;
    case Qt::Key_Space:
        return 32;
    case Qt::Key_Tab:
        return 9;
    case Qt::Key_Backspace:
        return 8;
    default:
        break;
    }
    // Letters and digits have their capital ASCII codes as virtual-key codes.
    if ((QtKey >= Qt::Key_0 && QtKey <= Qt::Key_9) || (QtKey >= Qt::Key_A && QtKey <= Qt::Key_Z))
        return static_cast<uint16_t>(QtKey);
    return 0;
}
