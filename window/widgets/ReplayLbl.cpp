/*
 * Swaps the label's picture to follow the mouse and turns a release into sgnClicked. The path is
 * asked for anew at each swap, and the normal picture is back before the signal goes out, even if
 * the button is let go outside.
 */
#include "window/widgets/ReplayLbl.h"

#include <QPixmap>

void qReplayLbl::setKind(int kind)
{
    m_kind = kind;
    showPicture(ImageNormal);
}

void qReplayLbl::showPicture(ImageState state)
{
    const SkinImagePaths* paths = SkinImagePaths::instance();
    QString path;
    if (m_kind == 0) {
        path = paths->refresh(state);
    } else if (m_kind == 1) {
        path = paths->replay(state);
    } else {
        return;
    }
    const QPixmap picture(path);
    setPixmap(picture);
    resize(picture.size());
}

void qReplayLbl::mousePressEvent(QMouseEvent*)
{
    showPicture(ImagePressed);
}

void qReplayLbl::mouseReleaseEvent(QMouseEvent*)
{
    showPicture(ImageNormal);
    emit sgnClicked();
}

void qReplayLbl::enterEvent(QEvent*)
{
    showPicture(ImageHover);
}

void qReplayLbl::leaveEvent(QEvent*)
{
    showPicture(ImageNormal);
}
