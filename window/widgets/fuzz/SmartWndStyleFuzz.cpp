// Any bytes as the style file: read or refused whole, never a crash. A
// refused document leaves every setting as it was; a read one leaves
// colours that are either invalid or opaque. The XML parser is outside the
// instrumented code, so raw bytes alone hardly ever make a "SmartWnd" root:
// an input with its first byte odd is a list of settings instead, each line
// a key chosen by its first byte and the text of the rest, written as a
// well-formed document.
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>

#include "window/widgets/SmartWndStyle.h"

namespace {

QGuiApplication* application()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication* instance = new QGuiApplication(argc, argv);
    // Relative picture names resolve in an empty folder of its own.
    static QTemporaryDir folder;
    QDir::setCurrent(folder.path());
    return instance;
}

QByteArray settingsDocument(const uint8_t* data, size_t size)
{
    static const char* const keys[] = {"FrameBgClr",    "FrameLineClr", "VideoBgClr", "VideoTextClr",
                                       "VideoBgPixmap", "Other",        "smartwnd"};
    QByteArray document("<SmartWnd>");
    size_t at = 0;
    while (at < size) {
        const char* key = keys[data[at] % (sizeof(keys) / sizeof(keys[0]))];
        ++at;
        QByteArray value;
        while (at < size && data[at] != '\n') {
            const char c = static_cast<char>(data[at++]);
            if (c == '<') {
                value += "&lt;";
            } else if (c == '&') {
                value += "&amp;";
            } else {
                value += c;
            }
        }
        ++at;
        document += QByteArray("<") + key + ">" + value + "</" + key + ">";
    }
    return document + "</SmartWnd>";
}

bool sane(const QColor& colour)
{
    return !colour.isValid() || colour.alpha() == 255;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QGuiApplication* app = application();
    (void)app;
    SWM::SmartWndStyle style;
    style.videoTextColor = QColor(1, 2, 3);
    const QByteArray document = size > 0 && (data[0] & 1) != 0
                                    ? settingsDocument(data + 1, size - 1)
                                    : QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const int result = SWM::applyStyle(document, style);
    if (result != 0 && result != -1) {
        abort();
    }
    if (result == -1 && (style.videoTextColor != QColor(1, 2, 3) || style.frameBgColor != QColor(0x35, 0x3B, 0x48) ||
                         !style.videoBgPixmap.isNull())) {
        abort();
    }
    if (!sane(style.frameBgColor) || !sane(style.frameLineColor) || !sane(style.videoBgColor) ||
        !sane(style.videoTextColor)) {
        abort();
    }
    return 0;
}
