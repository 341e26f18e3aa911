// The ticker on a virtual display: a text wider than the ticker scrolls a
// pixel at a time and wraps after exactly one text width, a narrower one is
// drawn repeatedly side by side, the screen shows the scrolled text, at most
// one scroll timer runs, and hiding stops it.
#include <QAbstractEventDispatcher>
#include <QFontMetrics>
#include <QTest>

#include "window/widgets/Ticker.h"
#include "window/widgets/tests/DecorationTestSupport.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QDecorationEnvironment);

int scrollTimers(Ticker& ticker)
{
    return QAbstractEventDispatcher::instance()->registeredTimers(&ticker).size();
}

int textWidth(const Ticker& ticker)
{
    return QFontMetrics(ticker.font()).size(0, ticker.text()).width();
}

std::unique_ptr<Ticker> shownTicker(const QString& text, int width)
{
    auto ticker = std::make_unique<Ticker>();
    ticker->setWindowFlags(Qt::FramelessWindowHint);
    ticker->setText(text);
    ticker->setGeometry(100, 100, width, 24);
    ticker->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(ticker.get()));
    return ticker;
}

// Column x of the picture equals column y of the other.
bool sameColumn(const QImage& a, int x, const QImage& b, int y)
{
    for (int row = 0; row < a.height(); ++row) {
        if (a.pixel(x, row) != b.pixel(y, row)) {
            return false;
        }
    }
    return true;
}

// The screen shows the text drawn from the left edge moved left by some
// shift: what a period of w columns, drawn unmoved, predicts (both from the
// second copy on).
bool showsShifted(const QImage& shot, const QImage& unmoved, int w, int& shift)
{
    for (shift = 0; shift < w; ++shift) {
        bool all = true;
        for (int x = w; x < shot.width() && all; ++x) {
            all = sameColumn(shot, x, unmoved, w + (x + shift) % w);
        }
        if (all) {
            return true;
        }
    }
    return false;
}

TEST(Ticker, LongTextWrapsAfterExactlyOneTextWidth)
{
    auto ticker = shownTicker(QStringLiteral("Warehouse gate 12 北门"), 100);
    const int w = textWidth(*ticker);
    ASSERT_GT(w, 100);
    EXPECT_EQ(ticker->sizeHint(), QFontMetrics(ticker->font()).size(0, ticker->text()));
    ticker->startScroll();
    ticker->startScroll();
    EXPECT_EQ(scrollTimers(*ticker), 1);
    EXPECT_TRUE(ticker->isScrolling());

    // One step per tick, and at most one tick per pass of the event loop:
    // every offset is seen.
    int last = ticker->offset();
    int wraps = 0;
    int highest = 0;
    bool steady = true;
    ASSERT_TRUE(Orvik::Test::eventually(
        [&] {
            QCoreApplication::processEvents();
            const int now = ticker->offset();
            if (now != last) {
                if (now == 0) {
                    ++wraps;
                    steady = steady && last == w - 1;
                } else {
                    steady = steady && now == last + 1;
                }
                highest = std::max(highest, now);
                last = now;
            }
            return wraps == 2 && now >= 5;
        },
        2 * w * 30 + 120000));
    EXPECT_TRUE(steady);
    EXPECT_EQ(highest, w - 1);

    // Hiding stops the timer; the offset stays until the next start.
    ticker->hide();
    EXPECT_FALSE(ticker->isScrolling());
    EXPECT_EQ(scrollTimers(*ticker), 0);
    const int kept = ticker->offset();
    ticker->show();
    ASSERT_TRUE(runPast(300));
    EXPECT_EQ(ticker->offset(), kept);
    EXPECT_FALSE(ticker->isScrolling());
}

TEST(Ticker, ShortTextRepeatsSideBySideAndScrollsOnScreen)
{
    auto ticker = shownTicker(QStringLiteral("北门 12"), 300);
    const int w = textWidth(*ticker);
    ASSERT_GT(w, 10);
    ASSERT_LT(2 * w, 300);
    const QImage unmoved = ticker->grab().toImage();
    // Repeated with no gap: each column comes back one text width later.
    // From the second copy on: the first has no copy before it whose last
    // glyph reaches a little into it.
    bool repeated = true;
    for (int x = w; x + w < unmoved.width(); ++x) {
        repeated = repeated && sameColumn(unmoved, x, unmoved, x + w);
    }
    EXPECT_TRUE(repeated);
    bool inked = false;
    for (int x = 1; x < w; ++x) {
        inked = inked || !sameColumn(unmoved, 0, unmoved, x);
    }
    EXPECT_TRUE(inked) << "no text drawn";
    const QRect area(ticker->mapToGlobal(QPoint(0, 0)), ticker->size());
    int shift = -1;
    ASSERT_TRUE(processUntil([&] {
        return showsShifted(screenArea(area, QStringLiteral("ticker-start")), unmoved, w, shift) && shift == 0;
    }));

    // Scrolled on the screen by what the ticks added up to.
    ticker->startScroll();
    ASSERT_TRUE(processUntil([&] { return ticker->offset() >= 7; }));
    EXPECT_TRUE(processUntil([&] {
        return showsShifted(screenArea(area, QStringLiteral("ticker-scrolled")), unmoved, w, shift) && shift > 0;
    }));

    // Stopped: drawn once more from the left edge.
    ticker->stopScroll();
    EXPECT_EQ(ticker->offset(), 0);
    EXPECT_EQ(scrollTimers(*ticker), 0);
    EXPECT_TRUE(processUntil([&] {
        return showsShifted(screenArea(area, QStringLiteral("ticker-stopped")), unmoved, w, shift) && shift == 0;
    }));
}

TEST(Ticker, NewTextAsksTheLayoutAgain)
{
    Ticker ticker;
    EXPECT_EQ(ticker.property("text").toString(), QString());
    ticker.setProperty("text", QStringLiteral("通道 3"));
    EXPECT_EQ(ticker.text(), QStringLiteral("通道 3"));
    EXPECT_EQ(ticker.sizeHint(), QFontMetrics(ticker.font()).size(0, QStringLiteral("通道 3")));
}

} // namespace
