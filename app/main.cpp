// The programmer for the DOZ Iviro module: one window, one button.
#include "AnsiText.h"
#include "Unit1.h"

#include <QApplication>
#include <QFont>

#include <clocale>

int main(int argc, char* argv[]) {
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
