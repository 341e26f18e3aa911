// The style file as a table of documents: what each leaves in the five
// settings and what loadStyle answers.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "window/widgets/SmartWndStyle.h"

namespace {

using SWM::SmartWndStyle;

// Holds one QGuiApplication for the whole run, because Qt's pixmaps need one. It is created in
// SetUp rather than at static initialisation and dropped in TearDown, before static objects are
// destroyed.
class QStyleEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_application.reset(new QGuiApplication(m_argc, m_argv)); }
    void TearDown() override { m_application.reset(); }

private:
    // QGuiApplication takes argc by reference and keeps using argv, so both are members that live
    // as long as it does. The application is declared last and is therefore destroyed before them.
    int m_argc = 1;
    char m_name[8] = "tests";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QGuiApplication> m_application;
};
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QStyleEnvironment);

// A default-built QColor is invalid and does not compare equal to QColor(0, 0, 0), so the table
// can tell a setting without a colour from one set to black.
const QColor kInvalid;
const QColor kBuiltInBg(0x35, 0x3B, 0x48);
const QColor kBuiltInLine(0xFF, 0x7E, 0x00);

// One row: the document, the answer of loadStyle and the state of the five settings afterwards.
// The document is a borrowed pointer, so the byte arrays it points into must outlive the table.
struct StyleCase {
    const char* name;
    const char* document; // null: no file
    int result;
    QColor frameBg;
    QColor frameLine;
    QColor videoBg;
    QColor videoText;
    QSize pixmap; // empty: null picture
};

// Puts the children under the root element as they are, without escaping, so a case can contain
// any markup it needs.
QByteArray wrapped(const char* children)
{
    return QByteArray("<?xml version=\"1.0\"?>\n<SmartWnd>") + children + "</SmartWnd>\n";
}

TEST(SmartWndStyle, Documents)
{
    const QByteArray frameLine = wrapped("<FrameLineClr>00FF00</FrameLineClr>");
    // The empty FrameBgClr is the telling one: it replaces a valid built-in colour by an invalid
    // one. The video text colour is invalid to begin with and stays so.
    const QByteArray emptyBg = wrapped("<FrameBgClr></FrameBgClr><VideoTextClr/>");
    // One document for several spellings of a value: line breaks around the digits, lower-case
    // digits, a CDATA section and a picture path relative to the folder.
    const QByteArray allKeys = wrapped("<FrameBgClr>1E1E1E</FrameBgClr><FrameLineClr>\n  123456\n</FrameLineClr>"
                                       "<VideoBgClr>abcdef</VideoBgClr><VideoTextClr><![CDATA[C2C5CC]]></VideoTextClr>"
                                       "<VideoBgPixmap>pictures/bg.png</VideoBgPixmap>");
    // The limit is on the value, not on the digits: 1000000 is one above FFFFFF and gives an
    // invalid colour, as do twenty digits that overflow even 64 bits, while 0FFFFFF is still
    // FFFFFF and gives white.
    const QByteArray sevenDigits = wrapped("<FrameBgClr>1000000</FrameBgClr><FrameLineClr>FFFFFFFFFFFFFFFFFFFF"
                                           "</FrameLineClr><VideoBgClr>0FFFFFF</VideoBgClr>");
    // Text that is no hexadecimal number gives black, unlike empty or too large values, which give
    // an invalid colour. The minus sign of -1 counts as such text.
    const QByteArray notHex = wrapped("<FrameBgClr>grey</FrameBgClr><FrameLineClr>12G</FrameLineClr>"
                                      "<VideoTextClr>-1</VideoTextClr>");
    // The outcome is red: the first green is overwritten by the last element, and the lower-case
    // blue between them is skipped. The black inside Other leaves the built-in background alone.
    const QByteArray twice = wrapped("<FrameLineClr>00FF00</FrameLineClr><framelineclr>0000FF</framelineclr>"
                                     "<Other><FrameBgClr>000000</FrameBgClr></Other>"
                                     "<FrameLineClr>FF0000</FrameLineClr>");
    // The background comes from the text 101010, not from either attribute. The line colour has an
    // attribute but no text, so it counts as empty and turns invalid instead of white.
    const QByteArray attributes = wrapped("<FrameBgClr value=\"FFFFFF\" colour=\"000000\">101010</FrameBgClr>"
                                          "<FrameLineClr value=\"FFFFFF\"/>");
    const QByteArray missingPixmap = wrapped("<VideoBgPixmap>pictures/none.png</VideoBgPixmap>");
    // The temporary folder is not known yet, so a placeholder stands here until the loop puts in
    // the real path.
    const QByteArray absolutePixmap = wrapped("<VideoBgPixmap>@ABSOLUTE@</VideoBgPixmap>");
    // The byte E9 is an accented e in ISO-8859-1 and would be malformed as UTF-8, so the picture
    // is found only if the declaration is obeyed. Each escape ends at the next character because
    // neither t nor the full stop is a hexadecimal digit.
    const QByteArray latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><SmartWnd><VideoBgPixmap>"
                              "pictures/\xe9t\xe9.png</VideoBgPixmap></SmartWnd>";
    const StyleCase cases[] = {
        {"no file", nullptr, -1, kBuiltInBg, kBuiltInLine, kInvalid, kInvalid, {}},
        {"empty file", "", -1, kBuiltInBg, kBuiltInLine, kInvalid, kInvalid, {}},
        {"lower-case root", "<smartwnd><FrameBgClr>000000</FrameBgClr></smartwnd>", -1, kBuiltInBg, kBuiltInLine,
         kInvalid, kInvalid, {}},
        {"malformed", "<SmartWnd><FrameBgClr>000000</FrameBgClr>", -1, kBuiltInBg, kBuiltInLine, kInvalid,
         kInvalid, {}},
        {"empty root", "<SmartWnd/>", 0, kBuiltInBg, kBuiltInLine, kInvalid, kInvalid, {}},
        {"green frame", frameLine.constData(), 0, kBuiltInBg, QColor(0, 255, 0), kInvalid, kInvalid, {}},
        // Invalid: drawn black.
        {"empty values", emptyBg.constData(), 0, kInvalid, kBuiltInLine, kInvalid, kInvalid, {}},
        {"every key, relative picture", allKeys.constData(), 0, QColor(0x1E, 0x1E, 0x1E), QColor(0x12, 0x34, 0x56),
         QColor(0xAB, 0xCD, 0xEF), QColor(0xC2, 0xC5, 0xCC), QSize(7, 5)},
        // Seven digits with a leading zero still fit.
        {"more than six digits", sevenDigits.constData(), 0, kInvalid, kInvalid, QColor(255, 255, 255), kInvalid, {}},
        {"not hexadecimal", notHex.constData(), 0, QColor(0, 0, 0), QColor(0, 0, 0), kInvalid, QColor(0, 0, 0), {}},
        // Names compared exactly; a nested element is no setting.
        {"last key wins", twice.constData(), 0, kBuiltInBg, QColor(255, 0, 0), kInvalid, kInvalid, {}},
        {"attributes ignored", attributes.constData(), 0, QColor(0x10, 0x10, 0x10), kInvalid, kInvalid, kInvalid, {}},
        {"absolute picture", absolutePixmap.constData(), 0, kBuiltInBg, kBuiltInLine, kInvalid, kInvalid, QSize(7, 5)},
        {"missing picture", missingPixmap.constData(), 0, kBuiltInBg,
         kBuiltInLine, kInvalid, kInvalid, {}},
        // The declared encoding is honoured: the name reaches the file.
        {"latin-1 picture name", latin1.constData(), 0, kBuiltInBg, kBuiltInLine, kInvalid, kInvalid, QSize(7, 5)},
    };

    Orvik::Test::CTempDir root("smartwndstyle");
    const QString folder = QString::fromStdString(root.root());
    ASSERT_TRUE(QDir(folder).mkpath(QStringLiteral("pictures")));
    // The shell command below uses relative paths, so the working directory has to be the
    // temporary folder before it runs.
    ASSERT_TRUE(QDir::setCurrent(folder));
    // Draws a picture of 7 by 5 pixels and copies it under the accented name in UTF-8, whose two
    // bytes the shell's printf makes from the octal escapes. Error text is merged into the output,
    // so an empty string means that both steps worked.
    const std::string drawn = Orvik::Test::commandOutput(
        "convert -size 7x5 xc:red pictures/bg.png && cp pictures/bg.png \"pictures/$(printf '\\303\\251t\\303\\251').png\" 2>&1");
    ASSERT_TRUE(drawn.empty()) << drawn;
    const QString path = folder + QStringLiteral("/Config.xml");

    for (const StyleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without a file; otherwise a row with a null document would read what the
        // row before it wrote.
        QFile::remove(path);
        if (c.document != nullptr) {
            QByteArray document(c.document);
            document.replace("@ABSOLUTE@", (folder + QStringLiteral("/pictures/bg.png")).toUtf8());
            // The file object ends with this block, which flushes and closes it before loadStyle
            // opens the same path.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(document);
        }
        // A new object per row, so the built-in values are what shows through where a document
        // sets nothing.
        SmartWndStyle style;
        EXPECT_EQ(SWM::loadStyle(path, style), c.result);
        EXPECT_EQ(style.frameBgColor, c.frameBg);
        EXPECT_EQ(style.frameLineColor, c.frameLine);
        EXPECT_EQ(style.videoBgColor, c.videoBg);
        EXPECT_EQ(style.videoTextColor, c.videoText);
        EXPECT_EQ(style.videoBgPixmap.isNull(), c.pixmap.isEmpty());
        if (!c.pixmap.isEmpty()) {
            EXPECT_EQ(style.videoBgPixmap.size(), c.pixmap);
        }
    }
}

// A failed read changes nothing that an earlier read set.
TEST(SmartWndStyle, FailedReadKeepsEarlierValues)
{
    SmartWndStyle style;
    ASSERT_EQ(SWM::applyStyle(wrapped("<FrameBgClr>010203</FrameBgClr>"), style), 0);
    EXPECT_EQ(SWM::loadStyle(QString(), style), -1);
    // The white background is complete before the document breaks off, so a reader that stored
    // values while parsing would already have replaced the earlier colour.
    EXPECT_EQ(SWM::applyStyle("<SmartWnd><FrameBgClr>FFFFFF</FrameBgClr><", style), -1);
    EXPECT_EQ(style.frameBgColor, QColor(1, 2, 3));
}

} // namespace
