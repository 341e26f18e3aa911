// Where the decorations find their pictures: files under the current
// directory's skin/ folder, named by picture set and look. The path is made
// at each use, so a change of current directory is followed at once.
//
// Threads: the UI thread only; instance() is first called there.
#pragma once

#include <QString>

// The look of a picture set; values beyond these show the disabled look.
enum ImageState : int {
    ImageNormal = 0,   // for an active set: the active picture
    ImageHover = 1,    // file ending _p
    ImagePressed = 2,  // file ending _h
    ImageDisabled = 3, // _d where the set has one, else _n
};

class SkinImagePaths {
public:
    static SkinImagePaths* instance();

    QString snapshot(ImageState state) const;
    QString record(ImageState state) const;
    QString recording(ImageState state) const;
    QString talk(ImageState state) const;
    QString talking(ImageState state) const;
    QString ptz(ImageState state) const;
    QString ptzActive(ImageState state) const;
    QString sd(ImageState state) const;
    QString hd(ImageState state) const;
    QString soundOn(ImageState state) const;
    QString soundOff(ImageState state) const;
    QString close(ImageState state) const;
    QString refresh(ImageState state) const;
    QString replay(ImageState state) const;

    QString shareMark() const;
    QString shareOutMark() const;
    QString alarmMark() const;
    QString ptzMark() const;
    QString talkMark() const;
    QString recordMark() const;

    // The current directory's skin/ followed by the file name.
    static QString file(const QString& name);

private:
    SkinImagePaths() = default;
};
