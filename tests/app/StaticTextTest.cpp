// The window's percentage control draws what a label would: for every text a run can
// show, the same pixels and the same size, on the real form, on Qt's offscreen platform.
#include "StaticText.h"
#include "FirmwareImage.h"
#include "ProgrammingRun.h"
#include "RuntimeDir.h"
#include "TestApplication.h"
#include "Unit1.h"

#include <QAccessible>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Every percentage text a run can show, in the order a run without faults shows them:
// the rewinds' addresses below 0, then 0 to the end, then cleared. (A label that never
// had a text takes a width of its own when it sizes itself; the control starts as one
// that was cleared, which draws the same nothing.)
std::vector<QString> RunTexts(const char* Separator) {
    std::vector<QString> texts;
    for (int32_t address = -7 * BlockBytes; address <= SendLength; address += BlockBytes)
        texts.push_back(QString::fromStdString(PercentText(address, Separator)));
    texts.push_back(QString()); // the next run clears it
    return texts;
}

// Where two pictures of one size differ: the count of pixels and the first of them.
std::string Differences(const QImage& A, const QImage& B) {
    if (A.size() != B.size())
        return "sizes differ";
    int count = 0;
    std::string first;
    for (int y = 0; y < A.height(); ++y)
        for (int x = 0; x < A.width(); ++x)
            if (A.pixel(x, y) != B.pixel(x, y) && count++ == 0)
                first = " first at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                        QString::number(A.pixel(x, y), 16).toStdString() + " against " +
                        QString::number(B.pixel(x, y), 16).toStdString();
    if (count == 0)
        return "";
    if (qEnvironmentVariableIsSet("DOZ_KEEP_PICTURES")) {
        A.save(QStringLiteral("/tmp/static-text-control.png"));
        B.save(QStringLiteral("/tmp/static-text-label.png"));
    }
    return std::to_string(count) + " pixels differ," + first;
}

class StaticTextOnTheForm : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureTestApplication();
        Form = std::make_unique<TForm1>(); // no adapter in this test's registry
        // Room below the log box for a label of the same font on the same background, and
        // right of the percentage for its longest text.
        Form->resize(Form->width() + 100, Form->height() + 60);
        Label = new QLabel(Form.get());
        Label->setFont(Form->StaticText2->font());
        Label->move(Form->StaticText2->x(), Form->height() - 50);
        // The labels left of the percentage may reach under it (how far depends on the
        // font that stands in for Tahoma); the comparison is of the percentage alone.
        Form->Label1->hide();
        Form->Label2->hide();
        Form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    }

    // What the screen shows in a strip of the form as wide as the widest text and as
    // high as W, from where W starts.
    QImage Shown(const QWidget* W) const {
        return Form->screen()
            ->grabWindow(Form->winId(), W->x(), W->y(), StripWidth, W->height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    // Shows Text in both, as a run does (the label as the window showed it before the
    // control: setText, adjustSize), paints them now, and compares.
    void ShowAndCompare(const QString& Text) {
        SCOPED_TRACE(Text.toStdString());
        Form->StaticText2->setText(Text);
        Label->setText(Text);
        Label->adjustSize();
        Form->StaticText2->repaint();
        Label->repaint();
        ASSERT_EQ(Form->StaticText2->size(), Label->size());
        ASSERT_EQ(Form->StaticText2->sizeHint(), Label->sizeHint());
        ASSERT_EQ(Form->StaticText2->text(), Label->text());
        const QImage control = Shown(Form->StaticText2);
        const QImage label = Shown(Label);
        ASSERT_FALSE(label.isNull());
        ASSERT_EQ(Differences(control, label), "")
            << "the control draws the text other than the label";
    }

    static constexpr int StripWidth = 120;
    TScopedRuntimeDir Runtime;
    std::unique_ptr<TForm1> Form;
    QLabel* Label = nullptr; // owned by the form
};

// Rows: the form's own font (whichever face stands in for Tahoma here), and the two
// faces that stand in for it on Debian, at the form's size and at the design's 23 pixels.
// Liberation Sans kerns "11": a control that placed each character by its own advance
// would draw those texts a pixel narrower.
TEST_F(StaticTextOnTheForm, EveryTextOfARunLooksAndSizesAsInALabel) {
    struct Row {
        const char* Family; // nullptr: the form's own font
        int PixelSize;      // 0: the form's
    };
    const Row rows[] = {
        {nullptr, 0}, {"Liberation Sans", 0}, {"Liberation Sans", 23}, {"DejaVu Sans", 23}};
    const QFont formFont = Form->StaticText2->font();
    for (const Row& row : rows) {
        QFont font = formFont;
        if (row.Family != nullptr)
            font.setFamily(QString::fromUtf8(row.Family));
        if (row.PixelSize > 0)
            font.setPixelSize(row.PixelSize);
        SCOPED_TRACE(QFontInfo(font).family().toStdString() + " " +
                     std::to_string(font.pixelSize()) + " px");
        if (row.Family != nullptr) {
            ASSERT_EQ(QFontInfo(font).family(), QString::fromUtf8(row.Family)) << "not installed";
        }
        Form->StaticText2->setFont(font);
        Label->setFont(font);
        for (const char* separator : {".", ","}) {
            SCOPED_TRACE(separator);
            for (const QString& text : RunTexts(separator)) {
                ShowAndCompare(text);
                if (HasFatalFailure())
                    return;
            }
        }
    }
    // The rows hold kerned texts.
    QFont liberation = formFont;
    liberation.setFamily(QStringLiteral("Liberation Sans"));
    const QFontMetricsF kerned(liberation, Form->StaticText2);
    EXPECT_LT(kerned.horizontalAdvance(QStringLiteral("11")),
              kerned.horizontalAdvance(QStringLiteral("10")));

    // The strips hold the text: the last one has pixels other than the background's.
    Form->StaticText2->setFont(formFont);
    Label->setFont(formFont);
    ShowAndCompare(QStringLiteral("100%"));
    const QImage shown = Shown(Form->StaticText2);
    const QRgb background = shown.pixel(StripWidth - 1, 0);
    int inked = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            inked += shown.pixel(x, y) != background ? 1 : 0;
    EXPECT_GT(inked, 20);

    // A screen reader reads it as it read the label: a static text named by its text.
    QAccessibleInterface* seen = QAccessible::queryAccessibleInterface(Form->StaticText2);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->role(), QAccessible::StaticText);
    EXPECT_EQ(seen->text(QAccessible::Name), QStringLiteral("100%"));
}

} // namespace
