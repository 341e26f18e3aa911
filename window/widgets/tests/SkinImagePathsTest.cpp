// The skin's file names by picture set and look: what the program folder
// must hold, hover from _p and pressed from _h, and the disabled look for
// any state beyond the known ones.
#include <gtest/gtest.h>

#include <QDir>

#include "base/tests/TempDir.h"
#include "window/widgets/SkinImagePaths.h"

namespace {

using Set = QString (SkinImagePaths::*)(ImageState) const;

// Calls each set through its member pointer in five states and compares whole paths: snapshot with
// ImageHover must give skin/video_icon_xuanfu_screenshot_p.png under the current directory. Only
// strings are compared, so no picture has to exist.
TEST(SkinImagePaths, FileOfEachSetAndLook)
{
    const struct {
        Set set;
        const char* stem;
        // Matched by index with states below, so both must keep the same order.
        const char* looks[5]; // normal, hover, pressed, disabled, state 9
    } cases[] = {
        {&SkinImagePaths::snapshot, "video_icon_xuanfu_screenshot", {"_n", "_p", "_h", "_n", "_n"}},
        {&SkinImagePaths::record, "video_icon_xuanfu_takevideo", {"_n", "_p", "_h", "_n", "_n"}},
        {&SkinImagePaths::recording, "video_icon_takevideo", {"_ing", "_p", "_h", "_n", "_n"}},
        {&SkinImagePaths::talk, "video_icon_xuanfu_speak", {"_n", "_p", "_h", "_d", "_d"}},
        {&SkinImagePaths::talking, "video_icon_speak", {"_ing", "_p", "_h", "_n", "_n"}},
        {&SkinImagePaths::ptz, "video_xuanfu_cloudterrace", {"_n", "_p", "_h", "_d", "_d"}},
        {&SkinImagePaths::ptzActive, "video_cloudterrace", {"_ing", "_p", "_h", "_n", "_n"}},
        {&SkinImagePaths::sd, "video_xuanfu_sd", {"_n", "_p", "_h", "_n", "_n"}},
        {&SkinImagePaths::hd, "video_xuanfu_hd", {"_n", "_p", "_h", "_n", "_n"}},
        {&SkinImagePaths::soundOn, "video_xuanfu_sound_on", {"_n", "_p", "_h", "_d", "_d"}},
        {&SkinImagePaths::soundOff, "video_xuanfu_sound_off", {"_n", "_p", "_h", "_n", "_n"}},
        {&SkinImagePaths::close, "common_icon_close", {"_n", "_p", "_h", "_n", "_n"}},
        {&SkinImagePaths::refresh, "video_refresh", {"_n", "_p", "_h", "_n", "_n"}},
        {&SkinImagePaths::replay, "video_replay", {"_n", "_p", "_h", "_n", "_n"}},
    };
    const ImageState states[] = {ImageNormal, ImageHover, ImagePressed, ImageDisabled, static_cast<ImageState>(9)};
    const SkinImagePaths* paths = SkinImagePaths::instance();
    // Taken once for all cases, which holds because nothing in this test changes the current
    // directory.
    const QString skin = QDir::currentPath() + QStringLiteral("/skin/");
    for (const auto& c : cases) {
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(testing::Message() << c.stem << " state " << states[i]);
            EXPECT_EQ((paths->*c.set)(states[i]).toStdString(),
                      (skin + QLatin1String(c.stem) + QLatin1String(c.looks[i]) + QStringLiteral(".png")).toStdString());
        }
    }
}

// Moves to another directory after fetching the instance, so a folder remembered from an earlier
// call would show up as a wrong path.
TEST(SkinImagePaths, SinglePicturesUnderTheCurrentDirectoryOfTheMoment)
{
    const SkinImagePaths* paths = SkinImagePaths::instance();
    // Repeated calls must return the same object.
    EXPECT_EQ(paths, SkinImagePaths::instance());
    Orvik::Test::CTempDir folder("skin-paths");
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(folder.root())));
    // Read back from Qt instead of built from folder.root(), because the system may report the
    // directory in another form, for example with symbolic links resolved.
    const QString skin = QDir::currentPath() + QStringLiteral("/skin/");
    // ptzMark names the same file as the normal look of ptzActive, so the names are not unique
    // across the methods.
    const struct {
        QString (SkinImagePaths::*picture)() const;
        const char* file;
    } cases[] = {
        {&SkinImagePaths::shareMark, "icon_share_in_n.png"},
        {&SkinImagePaths::shareOutMark, "icon_share_out_n.png"},
        {&SkinImagePaths::alarmMark, "nvrlist_icon_alarmplan.png"},
        {&SkinImagePaths::ptzMark, "video_cloudterrace_ing.png"},
        {&SkinImagePaths::talkMark, "video_talkback_3.png"},
        {&SkinImagePaths::recordMark, "video_icon_recording.png"},
    };
    // EXPECT lets the loop go on after a mismatch, so the directory is still restored below; a
    // failed ASSERT would return at once.
    for (const auto& c : cases) {
        EXPECT_EQ((paths->*c.picture)().toStdString(), (skin + QLatin1String(c.file)).toStdString());
    }
    // The current directory belongs to the whole process, so later tests would otherwise build
    // their paths under this folder. It is put back before folder goes out of scope.
    QDir::setCurrent(before);
}

} // namespace
