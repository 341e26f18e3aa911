// The thin red frame over the video while the user drags a range on a cell:
// a tool-tip window whose mask keeps only its one-pixel border, so that the
// inside shows the video and lets the pointer through. One frame serves
// every cell of the process; the cells move, size, show and hide it.
//
// Threads: the UI thread only.
#pragma once

#include <QWidget>

namespace SWM {

class QSelRegion : public QWidget {
    Q_OBJECT

public:
    explicit QSelRegion(QWidget* playManager);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

} // namespace SWM
