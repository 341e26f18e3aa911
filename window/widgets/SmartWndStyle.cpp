/*
 * Turns an XML style document into the fields of a SmartWndStyle. loadStyle reads the file and
 * hands its bytes to applyStyle, which matches the root's children by name and passes colour texts
 * through styleColour. Settings the document leaves out keep the value the caller's style already
 * had.
 */
#include "window/widgets/SmartWndStyle.h"

#include <pugixml.hpp>

#include <cstring>

#include <QFile>

namespace SWM {

QColor styleColour(const QString& text)
{
    if (text.isEmpty()) {
        return QColor();
    }
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 16);
    if (!ok) {
        // Too many digits for 64 bits is still more than six.
        const QString digits = text.trimmed();
        bool allHex = !digits.isEmpty();
        for (QChar c : digits) {
            allHex = allHex && QStringLiteral("0123456789abcdefABCDEF").contains(c);
        }
        return allHex ? QColor() : QColor(0, 0, 0);
    }
    // The limit is on the value, not the length: "00FF7E00" passes like "FF7E00" and gives 255,
    // 126, 0, while "1000000" is refused.
    if (value > 0xFFFFFF) {
        return QColor();
    }
    return QColor(static_cast<int>(value >> 16), static_cast<int>((value >> 8) & 255), static_cast<int>(value & 255));
}

int applyStyle(const QByteArray& document, SmartWndStyle& style)
{
    pugi::xml_document xml;
    if (!xml.load_buffer(document.constData(), static_cast<size_t>(document.size()))) {
        return -1;
    }
    // Both failure returns come before the first write to style, so a refused document leaves it
    // untouched.
    pugi::xml_node root = xml.child("SmartWnd");
    if (!root) {
        return -1;
    }
    const struct {
        const char* key;
        QColor SmartWndStyle::*field;
    } colours[] = {
        {"FrameBgClr", &SmartWndStyle::frameBgColor},
        {"FrameLineClr", &SmartWndStyle::frameLineColor},
        {"VideoBgClr", &SmartWndStyle::videoBgColor},
        {"VideoTextClr", &SmartWndStyle::videoTextColor},
    };
    // A setting given twice takes its last value; an empty colour element replaces the earlier
    // colour with an invalid one.
    for (pugi::xml_node setting : root.children()) {
        const char* name = setting.name();
        const QString value = QString::fromUtf8(setting.text().get());
        for (const auto& colour : colours) {
            if (std::strcmp(name, colour.key) == 0) {
                style.*colour.field = styleColour(value);
            }
        }
        if (std::strcmp(name, "VideoBgPixmap") == 0) {
            style.videoBgPixmap = QPixmap(value);
        }
    }
    return 0;
}

int loadStyle(const QString& path, SmartWndStyle& style)
{
    if (path.isEmpty()) {
        return -1;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    return applyStyle(file.readAll(), style);
}

} // namespace SWM
