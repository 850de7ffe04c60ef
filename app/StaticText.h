#pragma once
// A static text that sizes itself to its text, as the window's percentage control: the
// same picture and size as a QLabel with the same text, font and palette (one line of
// plain text without tabs or '&', left to right, left aligned, vertically centred, no
// frame, no margin, enabled), for less work. A run changes the text at the screen's
// pace; a label lays each text out twice (once for its size, once to paint it) and asks
// its parent's layout to run again every time. This control lays each text out once,
// keeps that layout for its size and its paints, and resizes itself only when the size
// changes (the form places its controls by coordinates: no layout needs to hear of it).
// Main thread only.
#include <QString>
#include <QTextLayout>
#include <QWidget>

class TStaticText : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)

public:
    explicit TStaticText(QWidget* Parent = nullptr);

    QString text() const { return Text; }
    // Shows Text (empty: nothing) and takes the size it needs.
    void setText(const QString& Text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* Event) override;
    void changeEvent(QEvent* Event) override;

private:
    // Lays Text out in the control's font, as a label does when it paints it.
    void LayOut();

    QString Text;
    QTextLayout Layout; // Text's one line, shaped once
    QSize Size;         // the size a label would take for Text
};
