// The programmer for the DOZ Iviro module: one window, one button.
#include "AnsiText.h"
#include "FirmwareImage.h"
#include "Unit1.h"

#include <QApplication>
#include <QFont>

#include <clocale>
#include <cstdio>
#include <cstring>

namespace {

const char* const Usage = R"(Usage: doz-programmer [--help | --version]
The DOZ Iviro programmer's window: its one large button sends the firmware image
built into this program (release P.54) to the module through the "Orvane USB
adapter"; Escape stops a run, after a confirmation. Why the adapter did not open
goes to standard error. Qt's own options (such as -platform) are taken as usual.

Every run appends one line to the journal $XDG_STATE_HOME/doz-programmer/runs.jsonl
(~/.local/state/doz-programmer/runs.jsonl); doz-flash --report sums it up.

  --help      show this text and exit
  --version   show the version and the firmware image and exit
)";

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
    return QApplication::exec();
}
