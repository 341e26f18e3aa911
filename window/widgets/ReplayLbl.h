// The clickable picture of the toast: refresh (kind 0) or replay (kind 1),
// swapped on enter, leave, press and release and resized to each picture.
// Until the first setKind it has no kind and the mouse changes no picture.
//
// Threads: the UI thread only.
#pragma once

#include "window/widgets/BaseLbl.h"
#include "window/widgets/SkinImagePaths.h"

class qReplayLbl : public qBaseLbl {
    Q_OBJECT

public:
    explicit qReplayLbl(QWidget* parent = nullptr) : qBaseLbl(parent) {}

    // Stores the kind and shows its normal picture.
    void setKind(int kind);
    int kind() const { return m_kind; }

signals:
    void sgnClicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void showPicture(ImageState state);

    int m_kind = -1;
};
