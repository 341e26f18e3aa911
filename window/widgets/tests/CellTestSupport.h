// What the container and cell tests share: cells found by their position,
// the actions a cell would report, and the pictures of a container drawn by
// convert from the layout's own numbers.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include <QPair>
#include <QRect>
#include <QSignalSpy>
#include <QStringList>

#include "window/widgets/SmartPlayMgr.h"
#include "window/widgets/SmartWnd.h"
#include "window/widgets/SmartWndVideo.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QRect& r, std::ostream* out)
{
    *out << "(" << r.left() << ", " << r.top() << ")-(" << r.right() << ", " << r.bottom() << ")";
}
QT_END_NAMESPACE

// The cell the container holds at this position, null when none.
inline SWM::QSmartPlayMgr* cellAt(const SWM::QSmartWnd& container, int position)
{
    for (auto* cell : container.findChildren<SWM::QSmartPlayMgr*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (cell->position() == position) {
            return cell;
        }
    }
    return nullptr;
}

inline int cellCount(const SWM::QSmartWnd& container)
{
    return container.findChildren<SWM::QSmartPlayMgr*>(QString(), Qt::FindDirectChildrenOnly).size();
}

// What the cell's mouse handling reports.
inline void report(SWM::QSmartPlayMgr* cell, SWM::SmartWnd_ActiveType action, const QVariant& value = QVariant())
{
    emit cell->sgnChildActive(cell, action, value);
}

inline QVariant cellDrop(int source, int target)
{
    return QVariant::fromValue(QPair<int, int>(source, target));
}

// The arguments of every signal caught so far, as text.
inline QStringList caught(const QSignalSpy& spy)
{
    QStringList all;
    for (const QList<QVariant>& arguments : spy) {
        QStringList one;
        for (const QVariant& argument : arguments) {
            one << argument.toString();
        }
        all << one.join(QLatin1Char(','));
    }
    return all;
}

// convert's drawing of a container: the background, the selection frame as a
// 3-pixel line on the slot less one at the right and bottom (the outline of
// a rectangle runs one pixel past its right and bottom), and the cells
// (slot less margin) in the cell colour with their cover centred on top.
struct DrawnCell {
    QRect geometry;
    QString cover; // empty: none
};

inline QString containerDrawing(QSize size, const QString& background, const QList<DrawnCell>& cells,
                                const QRect& frameSlot = QRect(), const QString& frameColour = QString())
{
    QString args = QStringLiteral("-size %1x%2 'xc:%3'").arg(size.width()).arg(size.height()).arg(background);
    if (!frameSlot.isNull()) {
        args += QStringLiteral(" +antialias -fill none -stroke '%1' -strokewidth 3 -draw 'rectangle %2,%3 %4,%5' "
                               "-stroke none")
                    .arg(frameColour)
                    .arg(frameSlot.left())
                    .arg(frameSlot.top())
                    .arg(frameSlot.right())
                    .arg(frameSlot.bottom());
    }
    for (const DrawnCell& cell : cells) {
        const QRect& g = cell.geometry;
        args += QStringLiteral(" -fill '#202224' -draw 'rectangle %1,%2 %3,%4'")
                    .arg(g.left())
                    .arg(g.top())
                    .arg(g.right())
                    .arg(g.bottom());
        if (!cell.cover.isEmpty()) {
            const QImage cover(cell.cover);
            EXPECT_FALSE(cover.isNull()) << cell.cover.toStdString();
            const int x = g.left() + static_cast<int>(g.width() / 2.0 - cover.width() / 2.0);
            const int y = g.top() + static_cast<int>(g.height() / 2.0 - cover.height() / 2.0);
            args += QStringLiteral(" '%1' -geometry +%2+%3 -composite").arg(cell.cover).arg(x).arg(y);
        }
    }
    return args;
}
