// The programmer for the DOZ Iviro module: one window, one button.
#include "AnsiText.h"
#include "FirmwareImage.h"
#include "Process.h"
#include "Unit1.h"

#include <QApplication>
#include <QFont>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

const char* const Usage = R"(Usage: doz-programmer [--help | --version]
The DOZ Iviro programmer's window: its one large button sends the firmware image
built into this program (release P.54) to the module through the "Orvane USB
adapter"; Escape stops a run, after a confirmation. Why the adapter did not open
goes to standard error. Qt's own options (such as -platform) are taken as usual.

Every run appends one line to the journal $XDG_STATE_HOME/doz-programmer/runs.jsonl
(~/.local/state/doz-programmer/runs.jsonl); doz-flash --report sums it up.

SIGINT and SIGTERM close the window as its user does: a run under way stops before
its next block, and where it stopped goes to standard error.

  --help      show this text and exit
  --version   show the version and the firmware image and exit

Exit status: 0 when the window was closed; 1 when there is no display to show it on.
)";

// Qt ends the process with an abort when its window system cannot be reached; without
// any display named, the person who started the program is told so in a line of their
// own. A platform chosen through Qt (QT_QPA_PLATFORM, -platform) is Qt's to check.
bool DisplayNamed(int argc, char* argv[]) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name); // NOLINT(concurrency-mt-unsafe): no thread yet
        if (value != nullptr && *value != '\0')
            return true;
    }
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0)
            return true;
    return false;
}

// Turns the system's stop requests into the window's close, on the main thread, as a
// user's close would come: through the event queue, which a run empties between blocks.
// A modal dialog open at the time (Escape's question) is answered with its Cancel.
class TCloseOnStopRequest {
public:
    TCloseOnStopRequest(TStopRequests& Requests, QWidget& Window)
        : Requests(Requests), Watcher([this, &Window] { Watch(Window); }) {}
    ~TCloseOnStopRequest() {
        Ending.store(true);
        Requests.Wake();
        Watcher.join();
    }
    TCloseOnStopRequest(const TCloseOnStopRequest&) = delete;
    TCloseOnStopRequest& operator=(const TCloseOnStopRequest&) = delete;

private:
    void Watch(QWidget& Window) {
        while (!Ending.load()) {
            if (!Requests.Wait(-1))
                continue;
            QMetaObject::invokeMethod(
                &Window,
                [&Window] {
                    if (QWidget* modal = QApplication::activeModalWidget())
                        modal->close();
                    Window.close();
                },
                Qt::QueuedConnection);
        }
    }

    TStopRequests& Requests;
    std::atomic<bool> Ending{false}; // set by the main thread once the event loop is over
    std::thread Watcher;
};

} // namespace

int main(int argc, char* argv[]) {
    // Answered before the window system is reached: they work without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("doz-programmer %s\n%s\n", DOZ_VERSION,
                        FirmwareImageIsStandIn
                            ? "firmware image: the stand-in, not the module's real program (real "
                              "adapters are left alone)"
                            : "firmware image: release P.54 of 9 February 2011");
            return 0;
        }
    }
    if (!DisplayNamed(argc, argv)) {
        std::fprintf(stderr,
                     "doz-programmer: no display to show the window on (DISPLAY is not set); "
                     "run it on a virtual screen: xvfb-run -a doz-programmer\n");
        return 1;
    }
    // Before any thread starts (the application object starts some): SIGINT and SIGTERM
    // then reach only the watcher below, never a call of the run.
    TStopRequests stopRequests;
    // Time stamps and the percentage follow the user's locale. Set before the
    // application object, which may start threads of its own.
    std::setlocale(LC_ALL, ""); // NOLINT(concurrency-mt-unsafe): no thread runs yet
    PrepareWindowSystem();
    QApplication application(argc, argv);
    // The program's name where the desktop shows it (task bar, window class). The
    // display name stays unset, so the window's caption reaches the window system
    // exactly as the form sets it, with nothing appended.
    QApplication::setApplicationName(
        QString::fromStdString(Utf8FromAnsi(AnsiFromUtf8("Программатор для DOZ_Iviro"))));
    QApplication::setDesktopFileName(QStringLiteral("doz-programmer"));
    // The layout was drawn with Tahoma; where it is missing, a face of about its
    // width keeps the labels' texts from running into the percentage.
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                QStringLiteral("Arial"), QStringLiteral("Nimbus Sans"),
                                QStringLiteral("DejaVu Sans Condensed")});
    TForm1 form;
    form.show();
    const TCloseOnStopRequest closeOnStop(stopRequests, form);
    return QApplication::exec();
}
