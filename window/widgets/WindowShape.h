// The decorations' windows are cut to the parts they show, so that clicks
// beside those parts reach the cell and the cell shows through without a
// compositor.
//
// Threads: the UI thread only.
#pragma once

#include <QRegion>
#include <QWidget>

// An empty mask would mean no shape at all, the whole window catching the
// pointer: a pixel beside the window leaves nothing of it.
inline void shapeToShown(QWidget* window, const QRegion& shown)
{
    window->setMask(shown.isEmpty() ? QRegion(-1, -1, 1, 1) : shown);
}
