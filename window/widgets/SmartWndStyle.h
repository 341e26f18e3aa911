// The container's colours and cover picture, read from an XML file so that
// they change without a rebuild. UI thread (the picture is a QPixmap).
#pragma once

#include <QByteArray>
#include <QColor>
#include <QPixmap>
#include <QString>

namespace SWM {

struct SmartWndStyle {
    QColor frameBgColor{0x35, 0x3B, 0x48};
    QColor frameLineColor{0xFF, 0x7E, 0x00};
    QColor videoBgColor;
    QColor videoTextColor;
    QPixmap videoBgPixmap;
};

// Applies the settings of the file's root "SmartWnd" in document order.
// 0 when applied; -1 for an empty path, a file that cannot be read or
// parsed, or no such root, and then nothing changed.
int loadStyle(const QString& path, SmartWndStyle& style);
// The same for a document already in memory.
int applyStyle(const QByteArray& document, SmartWndStyle& style);

// RRGGBB in hexadecimal: empty or over six digits gives an invalid colour
// (drawn black), text that is no hexadecimal number black.
QColor styleColour(const QString& text);

} // namespace SWM
