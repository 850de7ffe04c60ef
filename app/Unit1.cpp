#include "Unit1.h"

#include "OpenDiagnostics.h"
#include "ProgrammingRun.h"
#include "RunJournal.h"
#include "Thread.h"
#include "Tone.h"
#include "uAdapter.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cmath>

TForm1* Form1 = nullptr;

namespace {

// The layout's coordinates and font sizes are in pixels at this resolution.
constexpr double DesignDpi = 120.0;

QString ShownText(const AnsiString& Text) {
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

// The main window as the programming run sees it. A run moves the progress every few
// milliseconds, far more often than the screen shows a new picture: the bar and the
// percentage take the newest values at most once per screen refresh, and always the
// last ones before any line is written and when the run ends. They are drawn while
// the run sleeps (it waits 3 ms after every request), not in the block's own time.
class TFormRunHost : public TRunHost {
public:
    explicit TFormRunHost(TForm1& Form) : Form(Form) {
        const QScreen* Screen = Form.screen();
        const double Hz = Screen != nullptr ? Screen->refreshRate() : 0.0;
        if (Hz >= 1.0)
            RefreshEvery = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(1.0 / Hz));
    }
    ~TFormRunHost() override { ShowPending(); }
    TFormRunHost(const TFormRunHost&) = delete;
    TFormRunHost& operator=(const TFormRunHost&) = delete;

    void ClearLog() override { Form.Log->clear(); }
    void ClearPercentage() override {
        Form.StaticText2->clear();
        Form.StaticText2->adjustSize();
        Displayed.clear();
    }
    void LogLine(const AnsiString& Text) override {
        ShowPending();
        AddLogLine(Text, Text, true);
    }
    void RepaintLog() override { Form.Log->viewport()->repaint(); }
    void EnableModeQuery(bool Enabled) override { Form.Button1->setEnabled(Enabled); }
    void SetProgressMax(int32_t Max) override { Form.Bar1->setMaximum(Max); }
    void ShowProgress(int32_t Position, const AnsiString& Percentage) override {
        PendingPosition = Position;
        PendingText = Percentage;
        Pending = true;
    }
    void ProcessEvents() override { QApplication::processEvents(); }
    bool StopRequested() const override { return Form.StopRequested; }
    void ClearStopRequest() override { Form.StopRequested = false; }
    void Tone(unsigned FrequencyHz, unsigned DurationMs) override {
        PlayTone(FrequencyHz, DurationMs);
    }
    void Sleep(unsigned Ms) override {
        if (!Pending || Ms == 0 || Clock::now() - LastShown < RefreshEvery) {
            SleepMs(Ms);
            return;
        }
        const auto Until = Clock::now() + std::chrono::milliseconds(Ms);
        ShowPending();
        // Draws what the change made dirty now, in the time that is slept anyway; no
        // other event is handled here.
        Form.StaticText2->repaint();
        SleepUntil(Until);
    }

private:
    using Clock = std::chrono::steady_clock;

    void ShowPending() {
        if (!Pending)
            return;
        Pending = false;
        LastShown = Clock::now();
        // The bar's own range bounds the position, as a progress control does.
        Form.Bar1->setValue(
            std::clamp(PendingPosition, Form.Bar1->minimum(), Form.Bar1->maximum()));
        if (PendingText != Displayed) {
            Displayed = PendingText;
            Form.StaticText2->setText(ShownText(Displayed));
            Form.StaticText2->adjustSize();
        }
    }

    TForm1& Form;
    Clock::duration RefreshEvery = std::chrono::milliseconds(16); // 60 Hz unless told
    Clock::time_point LastShown{};
    bool Pending = false;
    int32_t PendingPosition = 0;
    AnsiString PendingText;
    AnsiString Displayed; // what StaticText2 shows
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
    // Before the first open: a build with the stand-in image must never reach a real module.
    ApplyImageFence();
    Adapter = std::make_unique<TAdapter>();
    Adapter->SetDescription(AnsiFromUtf8(AdapterDescription));
    Adapter->SetOnPreview([this](TAdapter* Sender, TLanMsg& Msg, bool& Handled) {
        AdapterPreview(Sender, Msg, Handled);
    });
    // The window shows nothing either way; the person who started it may read why.
    if (!Adapter->Open())
        ExplainOpenFailure();
}

void TForm1::FormClose(QObject* /*Sender*/) {
    StopRequested = true;
}

void TForm1::FormDestroy(QObject* /*Sender*/) {
    Adapter.reset();
}

void TForm1::AdapterPreview(TAdapter* /*Sender*/, TLanMsg& /*Msg*/, bool& /*Handled*/) {}

void TForm1::btnStartTestClick(QObject* /*Sender*/) {
    if (RunInProgress)
        return;
    RunInProgress = true;
    const TJournalledRun journal({}, "doz-programmer", {});
    TRunStats stats;
    TRunEnd end = TRunEnd::NotOpened;
    {
        TFormRunHost host(*this);
        end = RunProgramming(*Adapter, host, &stats);
    }
    if (end == TRunEnd::NotOpened)
        ExplainOpenFailure();
    // After the window shows the run's end: writing the line waits for the disk.
    journal.Finish(end, stats);
    RunInProgress = false;
}

void TForm1::btnStartTestKeyDown(QObject* /*Sender*/, uint16_t& Key,
                                 Qt::KeyboardModifiers /*Shift*/) {
    constexpr uint16_t VkEscape = 27;
    if (Key != VkEscape)
        return;
    if (ErrorDialog(this, AnsiFromUtf8("Остановить программирование"), true)) {
        StopRequested = true;
        Button1->setEnabled(true);
    }
}

void TForm1::Button1Click(QObject* /*Sender*/) {
    const TModeQueryResult result = QueryOperatingMode(*Adapter);
    if (result == TModeQueryResult::NotOpened) {
        ExplainOpenFailure();
        return;
    }
    if (result == TModeQueryResult::NoReply) {
        ErrorDialog(
            this,
            AnsiFromUtf8("Подключите систему к компьютеру и войдите в режим программирования"),
            false);
        return;
    }
    AddLogLine(AnsiFromUtf8("Разрешено обновление ПО"), AnsiFromUtf8("Обновление ПО"),
               result == TModeQueryResult::UpdateAllowed);
}

void AddLogLine(const AnsiString& TextWhenTrue, const AnsiString& TextWhenFalse, bool Condition) {
    if (Form1 == nullptr)
        return;
    Form1->Log->appendPlainText(ShownText(Condition ? TextWhenTrue : TextWhenFalse));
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
