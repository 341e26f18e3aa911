/*
 * Builds picture paths from a fixed table: each set pairs a file name stem with four suffixes,
 * pathOf picks one by look, and file() puts the folder in front. The look methods differ only in
 * the set they pass, while the mark methods skip the table and name one whole file. Nothing is
 * cached and no file is looked for, so a wrong name shows only where the picture is loaded.
 */
#include "window/widgets/SkinImagePaths.h"

#include <QDir>

namespace {

// A picture set: its file name stem and the suffix of each look.
struct PictureSet {
    // Read as Latin-1 by pathOf, so a name has to stay within that character set.
    const char* stem;
    // Indexed by ImageState: normal, hover, pressed, disabled. Reordering the enum means
    // reordering every set.
    const char* suffixes[4];
};

constexpr PictureSet kSnapshot{"video_icon_xuanfu_screenshot", {"_n", "_p", "_h", "_n"}};
constexpr PictureSet kRecord{"video_icon_xuanfu_takevideo", {"_n", "_p", "_h", "_n"}};
// In an active set the first place is _ing and _n moves to the disabled place:
// recording(ImageNormal) ends in video_icon_takevideo_ing.png, recording(ImageDisabled) in
// video_icon_takevideo_n.png.
constexpr PictureSet kRecording{"video_icon_takevideo", {"_ing", "_p", "_h", "_n"}};
constexpr PictureSet kTalk{"video_icon_xuanfu_speak", {"_n", "_p", "_h", "_d"}};
constexpr PictureSet kTalking{"video_icon_speak", {"_ing", "_p", "_h", "_n"}};
constexpr PictureSet kPtz{"video_xuanfu_cloudterrace", {"_n", "_p", "_h", "_d"}};
constexpr PictureSet kPtzActive{"video_cloudterrace", {"_ing", "_p", "_h", "_n"}};
constexpr PictureSet kSd{"video_xuanfu_sd", {"_n", "_p", "_h", "_n"}};
constexpr PictureSet kHd{"video_xuanfu_hd", {"_n", "_p", "_h", "_n"}};
constexpr PictureSet kSoundOn{"video_xuanfu_sound_on", {"_n", "_p", "_h", "_d"}};
constexpr PictureSet kSoundOff{"video_xuanfu_sound_off", {"_n", "_p", "_h", "_n"}};
constexpr PictureSet kClose{"common_icon_close", {"_n", "_p", "_h", "_n"}};
constexpr PictureSet kRefresh{"video_refresh", {"_n", "_p", "_h", "_n"}};
constexpr PictureSet kReplay{"video_replay", {"_n", "_p", "_h", "_n"}};

QString pathOf(const PictureSet& set, ImageState state)
{
    // Keeps the index inside the four suffixes: a state of -1 or 7 becomes 3, so talk() then ends
    // in video_icon_xuanfu_speak_d.png.
    const int look = state >= ImageNormal && state <= ImageDisabled ? state : ImageDisabled;
    return SkinImagePaths::file(QLatin1String(set.stem) + QLatin1String(set.suffixes[look]) +
                                QStringLiteral(".png"));
}

} // namespace

SkinImagePaths* SkinImagePaths::instance()
{
    // Lives until the process ends.
    static SkinImagePaths* const paths = new SkinImagePaths;
    return paths;
}

QString SkinImagePaths::file(const QString& name)
{
    return QDir::currentPath() + QStringLiteral("/skin/") + name;
}

QString SkinImagePaths::snapshot(ImageState state) const { return pathOf(kSnapshot, state); }
QString SkinImagePaths::record(ImageState state) const { return pathOf(kRecord, state); }
QString SkinImagePaths::recording(ImageState state) const { return pathOf(kRecording, state); }
QString SkinImagePaths::talk(ImageState state) const { return pathOf(kTalk, state); }
QString SkinImagePaths::talking(ImageState state) const { return pathOf(kTalking, state); }
QString SkinImagePaths::ptz(ImageState state) const { return pathOf(kPtz, state); }
QString SkinImagePaths::ptzActive(ImageState state) const { return pathOf(kPtzActive, state); }
QString SkinImagePaths::sd(ImageState state) const { return pathOf(kSd, state); }
QString SkinImagePaths::hd(ImageState state) const { return pathOf(kHd, state); }
QString SkinImagePaths::soundOn(ImageState state) const { return pathOf(kSoundOn, state); }
QString SkinImagePaths::soundOff(ImageState state) const { return pathOf(kSoundOff, state); }
QString SkinImagePaths::close(ImageState state) const { return pathOf(kClose, state); }
QString SkinImagePaths::refresh(ImageState state) const { return pathOf(kRefresh, state); }
QString SkinImagePaths::replay(ImageState state) const { return pathOf(kReplay, state); }

QString SkinImagePaths::shareMark() const { return file(QStringLiteral("icon_share_in_n.png")); }
QString SkinImagePaths::shareOutMark() const { return file(QStringLiteral("icon_share_out_n.png")); }
QString SkinImagePaths::alarmMark() const { return file(QStringLiteral("nvrlist_icon_alarmplan.png")); }
// The same file that ptzActive(ImageNormal) yields, so replacing it changes both.
QString SkinImagePaths::ptzMark() const { return file(QStringLiteral("video_cloudterrace_ing.png")); }
QString SkinImagePaths::talkMark() const { return file(QStringLiteral("video_talkback_3.png")); }
QString SkinImagePaths::recordMark() const { return file(QStringLiteral("video_icon_recording.png")); }
