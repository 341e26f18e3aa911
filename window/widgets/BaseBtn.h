// The picture buttons of a cell's decorations. A button shows one picture
// of a set and swaps it on enter, leave, press and release; a press is
// reported with the cell index. The toggles (talk, record, PTZ, audio) never
// toggle themselves: a press asks for the other state and the owner confirms
// it through the state operation. A missing picture shrinks the button to
// nothing until one loads.
//
// Threads: the UI thread only.
#pragma once

#include <QPushButton>
#include <QString>

#include "window/widgets/SkinImagePaths.h"

class qBaseBtn : public QPushButton {
    Q_OBJECT

public:
    explicit qBaseBtn(QWidget* parent = nullptr);

    // What the owner tells every button of a cell; each button heeds those
    // that concern it.
    virtual void setTalkState(bool on);
    virtual void setTalkAbility(bool ability);
    virtual void setAudioState(bool on);
    virtual void setAudioAbility(bool ability);
    virtual void setPtzState(bool on);
    virtual void setPtzAbility(bool ability);
    virtual void setRecordState(bool on);
    virtual void setStreamType(int type);
    virtual void setIndex(int index);

protected:
    using PictureSet = QString (SkinImagePaths::*)(ImageState) const;

    // Loads the picture and takes its size; nothing for a null set.
    void showPicture(PictureSet set, ImageState state);
};

class qCloseBtn : public qBaseBtn {
    Q_OBJECT

public:
    qCloseBtn(QWidget* parent, int index);
    void setIndex(int index) override { m_index = index; }

signals:
    void sgnCloseWinVideo();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    int m_index;
};

class qSnapshotBtn : public qBaseBtn {
    Q_OBJECT

public:
    qSnapshotBtn(QWidget* parent, int index);
    void setIndex(int index) override { m_index = index; }

signals:
    void sgnSnapShot(int index);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    int m_index;
};

// What the four toggles share: on and the ability, a plain set for the
// mouse and an active look while on.
class qToggleBtn : public qBaseBtn {
    Q_OBJECT

public:
    void setIndex(int index) override { m_index = index; }

protected:
    qToggleBtn(QWidget* parent, int index, PictureSet plain, PictureSet active, const QString& onTip,
               const QString& offTip, bool abilityGatesMouse);

    virtual PictureSet plainSet() const { return m_plain; }
    virtual bool followsMouse() const { return !m_abilityGatesMouse || m_ability; }
    // Emits the button's own request signal.
    virtual void requestState(bool on) = 0;
    // Takes the state the owner confirmed: tooltip and picture.
    void applyState(bool on);
    // Normal and enabled, or the disabled look and disabled.
    void applyAbility(bool ability);

    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

    bool m_on = false;
    bool m_ability = true;
    int m_index;

private:
    PictureSet m_plain;
    PictureSet m_active;
    QString m_onTip;
    QString m_offTip;
    bool m_abilityGatesMouse;
};

class qRecordBtn : public qToggleBtn {
    Q_OBJECT

public:
    qRecordBtn(QWidget* parent, int index);
    void setRecordState(bool on) override { applyState(on); }

signals:
    void sgnOpenRecord(int index, bool open);

protected:
    void requestState(bool on) override { emit sgnOpenRecord(m_index, on); }
};

class qTalkBtn : public qToggleBtn {
    Q_OBJECT

public:
    qTalkBtn(QWidget* parent, int index);
    void setTalkState(bool on) override { applyState(on); }
    void setTalkAbility(bool ability) override { applyAbility(ability); }

signals:
    void sgnOpenTalk(int index, bool open);

protected:
    void requestState(bool on) override { emit sgnOpenTalk(m_index, on); }
};

class qPtzControlBtn : public qToggleBtn {
    Q_OBJECT

public:
    qPtzControlBtn(QWidget* parent, int index);
    // Without the ability the state is not even kept.
    void setPtzState(bool on) override;
    void setPtzAbility(bool ability) override { applyAbility(ability); }

signals:
    void sgnOpenPtz(int index, bool open);

protected:
    void requestState(bool on) override { emit sgnOpenPtz(m_index, on); }
};

// Its pictures come from the sound-on set while on and the sound-off set
// while off; its disabled look is sound-on's.
class qAudioBtn : public qToggleBtn {
    Q_OBJECT

public:
    qAudioBtn(QWidget* parent, int index);
    // Kept while disabled, shown only while enabled.
    void setAudioState(bool on) override;
    void setAudioAbility(bool ability) override;
    bool hasAbility() const { return m_ability; }

signals:
    void sgnOpenAudio(int index, bool open);

protected:
    PictureSet plainSet() const override;
    bool followsMouse() const override { return m_ability && isEnabled(); }
    void requestState(bool on) override { emit sgnOpenAudio(m_index, on); }
};

// Shows the quality the user can switch to: the SD set while HD (2) plays,
// the HD set while SD (3) plays; any other type leaves the mouse unheeded.
class qStreamTypeSwitchBtn : public qBaseBtn {
    Q_OBJECT

public:
    qStreamTypeSwitchBtn(QWidget* parent, int index);
    void setStreamType(int type) override;
    void setIndex(int index) override { m_index = index; }
    int streamType() const { return m_type; }

signals:
    // The current type: 2 asks for SD, 3 for HD.
    void sgnChangeStreamType(int index, int type);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    PictureSet shownSet() const;

    int m_type = 3;
    int m_index;
};
