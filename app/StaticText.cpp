#include "StaticText.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetricsF>
#include <QLayout>
#include <QPainter>
#include <QTextLine>
#include <QTextOption>

#include <cmath>

namespace {

// Wide enough that a line never breaks, as a label lays out a text that does not wrap.
constexpr qreal UnboundedLineWidth = 0x01000000;

// What assistive technology reads from the control: a static text and its text, as
// from a label.
class TStaticTextAccessible : public QAccessibleWidget {
public:
    explicit TStaticTextAccessible(TStaticText* Control)
        : QAccessibleWidget(Control, QAccessible::StaticText) {}

    QString text(QAccessible::Text Kind) const override {
        QString shown = QAccessibleWidget::text(Kind);
        if (Kind == QAccessible::Name && shown.isEmpty())
            shown = static_cast<const TStaticText*>(widget())->text();
        return shown;
    }
};

QAccessibleInterface* StaticTextAccessible(const QString& ClassName, QObject* Object) {
    if (ClassName == QLatin1String("TStaticText") && Object != nullptr && Object->isWidgetType())
        return new TStaticTextAccessible(static_cast<TStaticText*>(Object));
    return nullptr;
}

} // namespace

TStaticText::TStaticText(QWidget* Parent) : QWidget(Parent) {
    static const bool accessible = [] {
        QAccessible::installFactory(StaticTextAccessible);
        return true;
    }();
    (void)accessible;
    Layout.setCacheEnabled(true); // painted from the shaping done once in LayOut
    LayOut();
}

void TStaticText::setText(const QString& NewText) {
    if (NewText == Text)
        return;
    Text = NewText;
    LayOut();
    if (size() != Size) {
        resize(Size); // repaints what the change uncovers
        if (parentWidget() != nullptr && parentWidget()->layout() != nullptr)
            updateGeometry();
    }
    update();
    if (QAccessible::isActive()) {
        QAccessibleEvent changed(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&changed);
    }
}

QSize TStaticText::sizeHint() const {
    return Size;
}

// As a label measures and draws a line of text (through QPainter::drawText): one line
// at the top left, as wide as its natural width, as high as its line; the size is
// both rounded up to whole pixels. An empty text is one line of the font high.
void TStaticText::LayOut() {
    const QFont shown(font(), this); // in the screen's resolution
    Layout.clearLayout();
    Layout.setFont(shown);
    Layout.setText(Text);
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    option.setAlignment(Qt::AlignLeft);
    Layout.setTextOption(option);
    if (Text.isEmpty()) {
        Size = QSize(0, static_cast<int>(std::ceil(QFontMetricsF(shown).height())));
        return;
    }
    Layout.beginLayout();
    QTextLine line = Layout.createLine();
    line.setLineWidth(UnboundedLineWidth);
    line.setPosition(QPointF(0, 0));
    Layout.endLayout();
    Size = QSize(static_cast<int>(std::ceil(line.naturalTextWidth())),
                 static_cast<int>(std::ceil(line.ascent() + line.descent())));
}

void TStaticText::paintEvent(QPaintEvent* /*Event*/) {
    if (Text.isEmpty() || Layout.lineCount() == 0)
        return;
    QPainter painter(this);
    painter.setPen(QPen(palette().brush(foregroundRole()), painter.pen().widthF()));
    const QTextLine line = Layout.lineAt(0);
    // Centred vertically as the label centres it: on the line's height before rounding,
    // so the offset may be a fraction of a pixel.
    line.draw(&painter, QPointF(0, (height() - (line.ascent() + line.descent())) / 2));
}

void TStaticText::changeEvent(QEvent* Event) {
    if (Event->type() == QEvent::FontChange) {
        LayOut();
        if (size() != Size && parentWidget() != nullptr && parentWidget()->layout() != nullptr)
            updateGeometry();
        update();
    }
    QWidget::changeEvent(Event);
}
