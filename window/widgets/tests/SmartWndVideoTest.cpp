// The video surface on a virtual display: covers by split count centred as
// drawn by convert from the same numbers, black-out and the way back, the
// cell's queued clear, and the font from the translations.
#include <QFont>
#include <QTest>
#include <QTranslator>

#include "window/widgets/SmartWndVideo.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

using SWM::QSmartWndVideo;

// The cell stands in with its clear signal.
class QTestCell : public QWidget {
    Q_OBJECT
signals:
    // No test connects this signal itself; a surface built with the cell as its parent reacts to
    // it, so the name and the empty argument list have to stay as they are.
    void sgnClearWin();
};

// The caller owns the window. A failed exposure is recorded but the surface is still returned,
// since gtest's ASSERT macros can't be used in a function that returns a value.
std::unique_ptr<QSmartWndVideo> shownSurface(int width, int height)
{
    auto surface = std::make_unique<QSmartWndVideo>();
    // Set before show(), because changing the flags of a visible widget hides it again. Without a
    // frame the window is just the picture area that gets compared.
    surface->setWindowFlags(Qt::FramelessWindowHint);
    surface->resize(width, height);
    surface->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(surface.get()));
    return surface;
}

// The background with the cover at the centre as the surface computes it:
// in floating point, truncated toward zero.
QString coverPicture(const QString& name, int width, int height, int n, const char* background = "#5C6576")
{
    const QImage cover(coverPath(n));
    EXPECT_FALSE(cover.isNull()) << coverPath(n).toStdString();
    // The cast drops the fraction toward zero, which differs from rounding down once the cover is
    // larger than the surface. The 100 by 60 cover on 61 by 33 gives 30.5 - 50 = -19.5, so x is
    // -19 and not -20; y is 16.5 - 30 = -13.5, so -13.
    const int x = static_cast<int>(width / 2.0 - cover.width() / 2.0);
    const int y = static_cast<int>(height / 2.0 - cover.height() / 2.0);
    // A geometry offset needs its sign. A negative number brings its own, so a plus is added just
    // for zero and above: +50+45, but -19-13.
    return drawPicture(name, QStringLiteral("-size %1x%2 'xc:%3' '%4' -geometry %5%6%7%8 -composite")
                                 .arg(width)
                                 .arg(height)
                                 .arg(QLatin1String(background))
                                 .arg(coverPath(n))
                                 .arg(x < 0 ? "" : "+")
                                 .arg(x)
                                 .arg(y < 0 ? "" : "+")
                                 .arg(y));
}

QString blackPicture(const QString& name, int width, int height)
{
    return drawPicture(name, QStringLiteral("-size %1x%2 xc:black").arg(width).arg(height));
}

TEST(SmartWndVideo, CoverOfFourCellsCentredOnTheBackground)
{
    // The cover for 4 cells is 100 by 60: at (50, 45) of 200 by 150.
    ASSERT_EQ(QImage(coverPath(4)).size(), QSize(100, 60));
    // The offsets are written out instead of going through coverPicture, so this test does not
    // depend on that helper's arithmetic.
    const QString expected = drawPicture(QStringLiteral("expected-cover4"),
                                         QStringLiteral("-size 200x150 'xc:#5C6576' '%1' -geometry +50+45 -composite")
                                             .arg(coverPath(4)));
    auto surface = shownSurface(200, 150);
    EXPECT_FALSE(surface->blackOut());
    EXPECT_EQ(surface->logoSplit(), 4);
    EXPECT_TRUE(eventuallyShows(surface.get(), expected, QStringLiteral("surface-cover4")));
}

TEST(SmartWndVideo, CoverBySplitCountOrAlone)
{
    const struct {
        int split;
        bool single;
        int file;
        int logoSplit;
    } cases[] = {
        {1, false, 1, 1}, {4, false, 4, 4}, {9, false, 9, 9}, {16, false, 16, 16},
        // Alone: the cover for 1, the split count of the grid stays.
        {9, true, 1, 16},
    };
    // One surface serves all rows, so their order matters: the last row expects a split count of
    // 16 because the row before it set 16, and its own 9 must not replace that.
    auto surface = shownSurface(200, 150);
    surface->setBackground(QColor(0x20, 0x22, 0x24));
    for (const auto& c : cases) {
        const QString name = QStringLiteral("cover%1%2").arg(c.split).arg(c.single ? "-single" : "");
        SCOPED_TRACE(name.toStdString());
        surface->setLogo(c.split, c.single);
        // update() merely schedules a paint; the event processing inside eventuallyShows carries
        // it out.
        surface->update();
        EXPECT_EQ(surface->logoSplit(), c.logoSplit);
        const QString expected = coverPicture(QStringLiteral("expected-") + name, 200, 150, c.file, "#202224");
        EXPECT_TRUE(eventuallyShows(surface.get(), expected, QStringLiteral("surface-") + name));
    }
}

TEST(SmartWndVideo, CoverLargerThanTheSurfaceIsClipped)
{
    // Both sides are odd and smaller than the cover, so both offsets are negative halves, where
    // truncating and rounding down give different pixels.
    auto surface = shownSurface(61, 33);
    surface->setLogo(4, false);
    const QString expected = coverPicture(QStringLiteral("expected-clipped"), 61, 33, 4);
    EXPECT_TRUE(eventuallyShows(surface.get(), expected, QStringLiteral("surface-clipped")));
}

TEST(SmartWndVideo, BlackOutHidesTheCoverAndShowCoverBringsItBackAtOnce)
{
    auto surface = shownSurface(200, 150);
    const QString cover = coverPicture(QStringLiteral("expected-blackout-cover"), 200, 150, 4);
    const QString black = blackPicture(QStringLiteral("expected-black"), 200, 150);
    // The cover has to be on the display first, or the black picture below would not prove that
    // black-out hid anything.
    ASSERT_TRUE(eventuallyShows(surface.get(), cover, QStringLiteral("surface-before-blackout")));

    surface->setBlackOut(true);
    EXPECT_TRUE(surface->blackOut());
    EXPECT_TRUE(eventuallyShows(surface.get(), black, QStringLiteral("surface-blackout")));

    // Painted before it returns: no event is processed before the screenshot.
    surface->showCover();
    EXPECT_FALSE(surface->blackOut());
    // Unlike eventuallyShows, this takes a single screenshot without retrying. If compare yields
    // no figure the result is NaN, which is unequal to 0.0 and fails as well.
    EXPECT_EQ(differingPixels(surface.get(), cover, QStringLiteral("surface-showcover")), 0.0);

    // Back to black first, otherwise the cover left by showCover() would let the cleanWin() check
    // pass without any repaint.
    surface->setBlackOut(true);
    ASSERT_TRUE(eventuallyShows(surface.get(), black, QStringLiteral("surface-blackout-again")));
    surface->cleanWin();
    EXPECT_EQ(differingPixels(surface.get(), cover, QStringLiteral("surface-cleanwin")), 0.0);
}

TEST(SmartWndVideo, CellsClearArrivesQueued)
{
    QTestCell cell;
    cell.setWindowFlags(Qt::FramelessWindowHint);
    cell.resize(200, 150);
    // The cell owns the surface and deletes it at the end of the test. Created before cell.show(),
    // it is shown together with its parent.
    auto* surface = new QSmartWndVideo(&cell);
    surface->resize(200, 150);
    cell.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cell));
    const QString cover = coverPicture(QStringLiteral("expected-cell-cover"), 200, 150, 4);
    ASSERT_TRUE(eventuallyShows(surface, cover, QStringLiteral("cell-cover")));

    // The call waits in the event queue until eventuallyShows processes events, so the flag is
    // still unset on the next line and is checked again after the black picture has appeared.
    emit cell.sgnClearWin();
    EXPECT_FALSE(surface->blackOut()) << "queued, not called at once";
    EXPECT_TRUE(eventuallyShows(surface, blackPicture(QStringLiteral("expected-cell-black"), 200, 150),
                                QStringLiteral("cell-cleared")));
    EXPECT_TRUE(surface->blackOut());
}

TEST(SmartWndVideo, FontFromTheTranslationOfCharacterFont)
{
    {
        // With no translator installed the lookup returns its source text, which becomes the
        // family name. family() reports the name that was requested, so no such font needs to be
        // installed.
        QSmartWndVideo untranslated;
        EXPECT_EQ(untranslated.font().family(), QStringLiteral("CharacterFont"));
        EXPECT_EQ(untranslated.font().pointSize(), 10);
        EXPECT_EQ(untranslated.font().weight(), QFont::Normal);
    }
    QTranslator translator;
    ASSERT_TRUE(translator.load(QStringLiteral(":/skin/vistrand_zh.qm")));
    // Installed before the second surface is built, so that its constructor already finds the
    // translation.
    QCoreApplication::installTranslator(&translator);
    QSmartWndVideo translated;
    EXPECT_EQ(translated.font().family(), QStringLiteral("Microsoft YaHei"));
    EXPECT_EQ(translated.font().pointSize(), 10);
    // The application is shared by the whole program, so a translator left installed would change
    // the fonts of surfaces in later tests.
    QCoreApplication::removeTranslator(&translator);

    translated.setSurfaceFont(QFont(QStringLiteral("Arial"), 12));
    EXPECT_EQ(translated.font().family(), QStringLiteral("Arial"));
    EXPECT_EQ(translated.font().pointSize(), 12);
}

TEST(SmartWndVideo, PlaceholderCoversAreDistinct)
{
    const int counts[] = {1, 4, 6, 8, 9, 13, 16, 20, 25, 36, 64, 100};
    QList<QImage> seen;
    for (int n : counts) {
        const QImage cover(coverPath(n));
        ASSERT_FALSE(cover.isNull()) << n;
        // QImage compares size and pixels, not file names. Two equal covers would let the split
        // count tests pass with the wrong file drawn.
        EXPECT_FALSE(seen.contains(cover)) << n;
        seen.append(cover);
    }
}

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

} // namespace

#include "SmartWndVideoTest.moc"
