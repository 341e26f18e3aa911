/*
 * Swaps pictures on mouse events and turns presses into signals for the owner. For a toggle the
 * round trip is press, requestState() with the opposite of m_on, the owner, and back through a
 * state setter, which ends in applyState(). The state setters and the mouse events both draw
 * through showPicture(), so the latest call decides the look. The constructors load no picture: a
 * button has none until a state setter or a mouse event shows one.
 */
#include "window/widgets/BaseBtn.h"

#include <QFont>
#include <QMouseEvent>
#include <QPixmap>

qBaseBtn::qBaseBtn(QWidget* parent) : QPushButton(parent)
{
    setFont(QFont(QStringLiteral("Microsoft YaHei"), 6));
}

void qBaseBtn::setTalkState(bool) {}
void qBaseBtn::setTalkAbility(bool) {}
void qBaseBtn::setAudioState(bool) {}
void qBaseBtn::setAudioAbility(bool) {}
void qBaseBtn::setPtzState(bool) {}
void qBaseBtn::setPtzAbility(bool) {}
void qBaseBtn::setRecordState(bool) {}
void qBaseBtn::setStreamType(int) {}
void qBaseBtn::setIndex(int) {}

void qBaseBtn::showPicture(PictureSet set, ImageState state)
{
    // Null means there is nothing to show: the last picture and size stay, which
    // qStreamTypeSwitchBtn relies on for types without a set.
    if (set == nullptr) {
        return;
    }
    // Read at each change: the pictures on disk may have changed since.
    const QPixmap picture((SkinImagePaths::instance()->*set)(state));
    setIcon(picture);
    // An icon is scaled down to the icon size, so without this a larger picture would be shrunk.
    setIconSize(picture.size());
    setFixedSize(picture.size());
}

qCloseBtn::qCloseBtn(QWidget* parent, int index) : qBaseBtn(parent), m_index(index)
{
    setToolTip(tr("关闭当前视频"));
}

void qCloseBtn::mousePressEvent(QMouseEvent*)
{
    showPicture(&SkinImagePaths::close, ImagePressed);
}

void qCloseBtn::mouseReleaseEvent(QMouseEvent* event)
{
    showPicture(&SkinImagePaths::close, ImageHover);
    // A right click on the band opens nothing and closes nothing.
    if (event->button() == Qt::LeftButton) {
        // Emitted last, so nothing of the button is touched once the receiver has run.
        emit sgnCloseWinVideo();
    }
}

void qCloseBtn::enterEvent(QEvent*)
{
    showPicture(&SkinImagePaths::close, ImageHover);
}

void qCloseBtn::leaveEvent(QEvent*)
{
    showPicture(&SkinImagePaths::close, ImageNormal);
}

qSnapshotBtn::qSnapshotBtn(QWidget* parent, int index) : qBaseBtn(parent), m_index(index)
{
    setToolTip(tr("抓图"));
}

void qSnapshotBtn::mousePressEvent(QMouseEvent*)
{
    showPicture(&SkinImagePaths::snapshot, ImagePressed);
    // Reported on the press and for any mouse button, unlike the close button, which waits for a
    // left release.
    emit sgnSnapShot(m_index);
}

void qSnapshotBtn::mouseReleaseEvent(QMouseEvent* event)
{
    // The press was not passed to the base class, so the button is not down and this emits no
    // clicked().
    QAbstractButton::mouseReleaseEvent(event);
    showPicture(&SkinImagePaths::snapshot, ImageHover);
}

void qSnapshotBtn::enterEvent(QEvent*)
{
    showPicture(&SkinImagePaths::snapshot, ImageHover);
}

void qSnapshotBtn::leaveEvent(QEvent*)
{
    showPicture(&SkinImagePaths::snapshot, ImageNormal);
}

qToggleBtn::qToggleBtn(QWidget* parent, int index, PictureSet plain, PictureSet active, const QString& onTip,
                       const QString& offTip, bool abilityGatesMouse)
    : qBaseBtn(parent),
      m_index(index),
      m_plain(plain),
      m_active(active),
      m_onTip(onTip),
      m_offTip(offTip),
      m_abilityGatesMouse(abilityGatesMouse)
{
    setToolTip(offTip);
}

void qToggleBtn::applyState(bool on)
{
    // Set before the picture is chosen, because qAudioBtn::plainSet() reads m_on: with on false it
    // must already find false to return the sound-off set.
    m_on = on;
    setToolTip(on ? m_onTip : m_offTip);
    if (on) {
        showPicture(m_active, ImageNormal);
    } else {
        showPicture(plainSet(), ImageNormal);
    }
}

void qToggleBtn::applyAbility(bool ability)
{
    m_ability = ability;
    showPicture(plainSet(), ability ? ImageNormal : ImageDisabled);
    setEnabled(ability);
}

void qToggleBtn::mousePressEvent(QMouseEvent*)
{
    showPicture(plainSet(), ImagePressed);
    // m_on stays as it is: while it is false, two presses before the owner answers both ask for
    // true. The request follows the pressed picture, so the picture of an owner that confirms at
    // once is not covered by it.
    requestState(!m_on);
}

void qToggleBtn::mouseReleaseEvent(QMouseEvent* event)
{
    QAbstractButton::mouseReleaseEvent(event);
    showPicture(plainSet(), ImageHover);
}

void qToggleBtn::enterEvent(QEvent*)
{
    // Enter and leave still reach a disabled widget; without this check the hover picture would
    // replace the disabled one.
    if (followsMouse()) {
        showPicture(plainSet(), ImageHover);
    }
}

void qToggleBtn::leaveEvent(QEvent*)
{
    if (!followsMouse()) {
        return;
    }
    // Enter and release show the plain set even while on, so leaving has to bring the active look
    // back.
    if (m_on) {
        showPicture(m_active, ImageNormal);
    } else {
        showPicture(plainSet(), ImageNormal);
    }
}

qRecordBtn::qRecordBtn(QWidget* parent, int index)
    : qToggleBtn(parent, index, &SkinImagePaths::record, &SkinImagePaths::recording, tr("停止录像"),
                 tr("开启录像"), false)
{
}

qTalkBtn::qTalkBtn(QWidget* parent, int index)
    : qToggleBtn(parent, index, &SkinImagePaths::talk, &SkinImagePaths::talking, tr("停止对讲"), tr("开启对讲"),
                 true)
{
}

qPtzControlBtn::qPtzControlBtn(QWidget* parent, int index)
    : qToggleBtn(parent, index, &SkinImagePaths::ptz, &SkinImagePaths::ptzActive, tr("关闭云台"), tr("开启云台"),
                 true)
{
}

void qPtzControlBtn::setPtzState(bool on)
{
    if (m_ability) {
        applyState(on);
    }
}

qAudioBtn::qAudioBtn(QWidget* parent, int index)
    : qToggleBtn(parent, index, &SkinImagePaths::soundOff, &SkinImagePaths::soundOn, tr("关闭音频"), tr("打开音频"),
                 true)
{
}

qBaseBtn::PictureSet qAudioBtn::plainSet() const
{
    return m_on ? &SkinImagePaths::soundOn : &SkinImagePaths::soundOff;
}

void qAudioBtn::setAudioState(bool on)
{
    // isEnabled() is also false while a parent is disabled. Then only m_on is kept, since
    // applyState() would put a normal picture over the disabled one; the tooltip stays as well.
    if (isEnabled()) {
        applyState(on);
    } else {
        m_on = on;
    }
}

void qAudioBtn::setAudioAbility(bool ability)
{
    m_ability = ability;
    showPicture(&SkinImagePaths::soundOn, ability ? ImageNormal : ImageDisabled);
    setEnabled(ability);
}

qStreamTypeSwitchBtn::qStreamTypeSwitchBtn(QWidget* parent, int index) : qBaseBtn(parent), m_index(index) {}

qBaseBtn::PictureSet qStreamTypeSwitchBtn::shownSet() const
{
    switch (m_type) {
    case 2:
        return &SkinImagePaths::sd;
    case 3:
        return &SkinImagePaths::hd;
    default:
        return nullptr;
    }
}

void qStreamTypeSwitchBtn::setStreamType(int type)
{
    m_type = type;
    if (type == 2) {
        setToolTip(tr("切换标清"));
    } else if (type == 3) {
        setToolTip(tr("切换高清"));
    }
    // Type 2 gives the SD tooltip and picture. If type 0 follows, both stay, as shownSet() is then
    // null, but a press no longer emits anything.
    showPicture(shownSet(), ImageNormal);
}

void qStreamTypeSwitchBtn::mousePressEvent(QMouseEvent*)
{
    if (shownSet() == nullptr) {
        return;
    }
    showPicture(shownSet(), ImagePressed);
    emit sgnChangeStreamType(m_index, m_type);
}

void qStreamTypeSwitchBtn::mouseReleaseEvent(QMouseEvent* event)
{
    QAbstractButton::mouseReleaseEvent(event);
    showPicture(shownSet(), ImageHover);
}

void qStreamTypeSwitchBtn::enterEvent(QEvent*)
{
    showPicture(shownSet(), ImageHover);
}

void qStreamTypeSwitchBtn::leaveEvent(QEvent*)
{
    showPicture(shownSet(), ImageNormal);
}
