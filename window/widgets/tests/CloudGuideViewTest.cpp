// The first-use guide over a container on a virtual display: over the
// container's rectangle on the screen for three seconds with its pictures,
// the first of two timers hiding it, and a transparent view when the
// pictures are missing (seen through a compositor).
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include "window/widgets/CloudGuideView.h"
#include "window/widgets/SmartWnd.h"
#include "window/widgets/tests/DecorationTestSupport.h"

namespace {

using SWM::QSmartWnd;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QDecorationEnvironment);

const QRgb kBackground = qRgb(0x27, 0xAE, 0x60);
const QRgb kGuideText = qRgb(0xF1, 0xC4, 0x0F);

void drawGuidePictures()
{
    QImage background(200, 150, QImage::Format_RGB32);
    background.fill(kBackground);
    ASSERT_TRUE(background.save(SkinImagePaths::file(QStringLiteral("video_yindao_bg.png"))));
    QImage text(120, 40, QImage::Format_RGB32);
    text.fill(kGuideText);
    ASSERT_TRUE(text.save(SkinImagePaths::file(QStringLiteral("video_yindao_wenzi.png"))));
}

std::unique_ptr<QSmartWnd> shownContainer()
{
    auto container = std::make_unique<QSmartWnd>();
    container->setGeometry(60, 50, 500, 400);
    container->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(container.get()));
    EXPECT_EQ(container->setSplitCount(4, true), 0);
    return container;
}

QRect onScreen(const QWidget& widget)
{
    return QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size());
}

TEST(CloudGuideView, OverTheContainerForThreeSeconds)
{
    drawGuidePictures();
    auto container = shownContainer();
    EXPECT_EQ(container->cloudGuide(), nullptr);
    QElapsedTimer elapsed;
    elapsed.start();
    container->showCloudGuide();
    qCloudGuideView* view = container->cloudGuide();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisible());
    EXPECT_TRUE(view->isWindow());
    EXPECT_TRUE(view->windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(view->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(view->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(view->geometry(), onScreen(*container));
    EXPECT_EQ(view->inner()->geometry(), QRect(0, 0, 500, 400));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    EXPECT_EQ(view->label()->geometry(), QRect(190, 180, 120, 40));

    // The background stretched over the whole view, the guide text centred.
    EXPECT_TRUE(processUntil([&] {
        const QImage shot = screenArea(onScreen(*container), QStringLiteral("cloud-guide"));
        return shot.pixel(0, 0) == kBackground && shot.pixel(499, 399) == kBackground &&
               shot.pixel(189, 180) == kBackground && shot.pixel(190, 180) == kGuideText &&
               shot.pixel(309, 219) == kGuideText && shot.pixel(310, 219) == kBackground;
    }));

    ASSERT_TRUE(processUntil([&] { return !view->isVisible(); }));
    EXPECT_GE(elapsed.elapsed(), 3000);

    // Shown again over where the container is now, the same view.
    container->move(100, 90);
    ASSERT_TRUE(processUntil([&] { return container->mapToGlobal(QPoint(0, 0)) == QPoint(100, 90); }));
    container->showCloudGuide();
    EXPECT_EQ(container->cloudGuide(), view);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->geometry(), onScreen(*container));
    container->hideCloudGuide();
    EXPECT_FALSE(view->isVisible());
}

TEST(CloudGuideView, FirstOfTwoTimersHidesIt)
{
    drawGuidePictures();
    auto container = shownContainer();
    container->showCloudGuide();
    ASSERT_TRUE(runPast(1000));
    container->showCloudGuide();
    ASSERT_TRUE(container->cloudGuide()->isVisible());
    // Due before a timer started now that ends 100 ms short of the second
    // call's three seconds.
    ASSERT_TRUE(runPast(2900));
    EXPECT_FALSE(container->cloudGuide()->isVisible());
}

TEST(CloudGuideView, MissingPicturesLeaveATransparentView)
{
    Orvik::Test::CTempDir folder("guide-without-pictures");
    const QString programFolder = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(folder.root())));
    auto container = shownContainer();

    QProcess compositor;
    compositor.start(QStringLiteral("xcompmgr"), QStringList());
    ASSERT_TRUE(compositor.waitForStarted(60000));
    const QImage before = container->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_TRUE(processUntil([&] { return screenArea(onScreen(*container), QStringLiteral("guide-before")) == before; }));

    container->showCloudGuide();
    QDir::setCurrent(programFolder);
    qCloudGuideView* view = container->cloudGuide();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    EXPECT_TRUE(view->label()->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(view->label()->text().isEmpty());
    EXPECT_FALSE(view->inner()->autoFillBackground());
    // Once the compositor has drawn a window shown after the view, it has
    // drawn the view too: through it the container looks as without it.
    QWidget later(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    QPalette red;
    red.setColor(QPalette::All, QPalette::Window, Qt::red);
    later.setPalette(red);
    later.setAutoFillBackground(true);
    later.setGeometry(700, 600, 20, 20);
    later.show();
    ASSERT_TRUE(processUntil([&] {
        return screenArea(onScreen(later), QStringLiteral("guide-later")).pixel(10, 10) == qRgb(255, 0, 0);
    }));
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(screenArea(onScreen(*container), QStringLiteral("guide-missing")), before);
    compositor.terminate();
    compositor.waitForFinished(60000);
}

} // namespace
