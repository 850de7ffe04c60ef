// The programmer's main window as a program that presses its own buttons, for the tests
// that run the window in a process of its own under a udev test bed:
//
//     doz-window-driver ACTION...
//
// The window opens as the programmer's does (on Qt's offscreen platform); then each
// ACTION in turn: "start" clicks the big button (a whole run, which returns when it
// ends), "mode" the hidden operating-mode button. A message box that opens meanwhile is
// answered with OK. At the end the program prints each dialog's text
// ("dialog: ...") and the log box's lines ("log: ..."), in UTF-8, and exits 0.
#include "Unit1.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    PrepareWindowSystem();
    QApplication application(argc, argv);
    std::vector<std::string> dialogs;
    TForm1 form;
    form.show();
    // A modal dialog runs its own event loop, which runs this timer too.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&dialogs] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        dialogs.push_back(box->text().toStdString());
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->close();
    });
    answer.start(10);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "start") == 0) {
            form.btnStartTest->click();
        } else if (std::strcmp(argv[i], "mode") == 0) {
            form.Button1Click(form.Button1);
        } else {
            std::fprintf(stderr, "doz-window-driver: unknown action %s\n", argv[i]);
            return 2;
        }
    }
    for (const std::string& text : dialogs)
        std::printf("dialog: %s\n", text.c_str());
    const QString log = form.Log->toPlainText();
    if (!log.isEmpty())
        for (const QString& line : log.split(QLatin1Char('\n')))
            std::printf("log: %s\n", line.toStdString().c_str());
    return 0;
}
