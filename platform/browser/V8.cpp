/*
 * Builds script values on the native side and copies them into a page. The Create functions make
 * values that belong to no page; once bindAsGlobal has tied an object to a frame host, SetValue
 * both stores a property and has mirror define it in the page by script, nested objects included.
 * A function becomes a script closure that calls the host with an index and its arguments as
 * [kind, value] pairs, the form that fromScript reads and toScript writes. A binding holds only
 * while the host's generation is the one noted.
 */
#include <cmath>
#include <limits>

#include <QWebFrame>

#include "platform/browser/V8Impl.h"
#include "platform/browser/WebView.h"

namespace {

QString toQString(const CefString& text)
{
    return QString::fromStdU16String(text.ToString16());
}

// A double-quoted script string whose value is exactly the text.
QString scriptString(const QString& text)
{
    QString quoted = QStringLiteral("\"");
    for (QChar c : text) {
        ushort code = c.unicode();
        if (code == '"' || code == '\\') {
            quoted += QLatin1Char('\\');
            quoted += c;
        } else if (code < 0x20 || code == 0x2028 || code == 0x2029) {
            quoted += QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
        } else {
            quoted += c;
        }
    }
    return quoted + QLatin1Char('"');
}

// NaN and the infinities are spelled out because QString::number would write nan and inf, which
// script does not know.
QString scriptNumber(double value)
{
    if (std::isnan(value)) {
        return QStringLiteral("NaN");
    }
    if (std::isinf(value)) {
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    }
    // Seventeen significant digits bring back the same double: 0.1 is written as
    // 0.10000000000000001.
    return QString::number(value, 'g', 17);
}

CefRefPtr<CefV8ValueImpl> create(CefV8Value::Type type)
{
    return new CefV8ValueImpl(type);
}

// Arguments travel as [kind, value]: a page's value of any other kind
// (object, array, function) arrives as an empty object.
const char kFunctionScript[] =
    "(function(host, index) {"
    "  return function() {"
    "    var list = [];"
    "    for (var i = 0; i < arguments.length; ++i) {"
    "      var v = arguments[i], t = typeof v;"
    "      list.push(t === 'string' ? ['s', v] : t === 'number' ? ['n', v] : t === 'boolean' ? ['b', v] :"
    "                v === null ? ['l'] : t === 'undefined' ? ['u'] : ['o']);"
    "    }"
    "    var r = host.invoke(index, list);"
    "    if (r[0] === 'e') throw new Error(r[1]);"
    "    return r[0] === 'l' ? null : r[1];"
    "  };"
    "})(window.%1, %2)";

} // namespace

CefRefPtr<CefV8Value> CefV8Value::CreateUndefined()
{
    return create(Undefined);
}

CefRefPtr<CefV8Value> CefV8Value::CreateNull()
{
    return create(Null);
}

CefRefPtr<CefV8Value> CefV8Value::CreateBool(bool value)
{
    CefRefPtr<CefV8ValueImpl> result = create(Bool);
    // Bool, int and double share m_number; mirror reads a bool back as "not 0".
    result->m_number = value ? 1 : 0;
    return result;
}

CefRefPtr<CefV8Value> CefV8Value::CreateInt(int value)
{
    CefRefPtr<CefV8ValueImpl> result = create(Int);
    result->m_number = value;
    return result;
}

CefRefPtr<CefV8Value> CefV8Value::CreateDouble(double value)
{
    CefRefPtr<CefV8ValueImpl> result = create(Double);
    result->m_number = value;
    return result;
}

CefRefPtr<CefV8Value> CefV8Value::CreateString(const CefString& value)
{
    CefRefPtr<CefV8ValueImpl> result = create(String);
    result->m_text = value;
    return result;
}

CefRefPtr<CefV8Value> CefV8Value::CreateObject()
{
    return create(Object);
}

// Only keeps the handler: the host learns of the function when mirror puts it into a page.
CefRefPtr<CefV8Value> CefV8Value::CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler)
{
    CefRefPtr<CefV8ValueImpl> result = create(Function);
    result->m_functionName = name;
    result->m_handler = handler;
    return result;
}

// Returns false for a target that is not an object, a null value, or an object whose binding no
// longer holds. An object not yet placed in a page just stores the property, and mirror sends it
// along later. A key already present is replaced where it stands.
bool CefV8ValueImpl::SetValue(const CefString& key, CefRefPtr<CefV8Value> value, CefV8PropertyAttribute attribute)
{
    // Every value comes from the Create functions above.
    CefV8ValueImpl* impl = static_cast<CefV8ValueImpl*>(value.get());
    if (!IsObject() || impl == nullptr) {
        return false;
    }
    if (m_host != nullptr && !bound()) {
        return false;
    }
    Property property{key, impl, attribute};
    bool replaced = false;
    for (Property& existing : m_properties) {
        if (existing.key == key) {
            existing = property;
            replaced = true;
        }
    }
    if (!replaced) {
        m_properties.push_back(property);
    }
    if (bound()) {
        mirror(property);
    }
    return true;
}

// Sends nothing itself: properties set from here on are mirrored, with paths that start at window.
void CefV8ValueImpl::bindAsGlobal(CefFrameHost* host)
{
    m_host = host;
    m_generation = host->generation();
    m_path = QStringLiteral("window");
}

// An object bound at generation 3 is no longer bound once the host is at 4, so its path is not
// used on a different page.
bool CefV8ValueImpl::bound() const
{
    return m_host != nullptr && m_host->generation() == m_generation && m_host->frame() != nullptr;
}

void CefV8ValueImpl::mirror(const Property& property)
{
    CefV8ValueImpl* value = property.value.get();
    QString expression;
    switch (value->m_type) {
    case Undefined: expression = QStringLiteral("undefined"); break;
    case Null: expression = QStringLiteral("null"); break;
    case Bool: expression = value->m_number != 0 ? QStringLiteral("true") : QStringLiteral("false"); break;
    case Int:
    case Double: expression = scriptNumber(value->m_number); break;
    case String: expression = scriptString(toQString(value->m_text)); break;
    case Object: expression = QStringLiteral("{}"); break;
    case Function:
        // The script reads the host from window once, when it runs; the closure then keeps it
        // together with the index from addFunction.
        expression = QString::fromLatin1(kFunctionScript)
                         .arg(QLatin1String(CefFrameHost::kHostName))
                         .arg(m_host->addFunction(value, this));
        break;
    }
    QString key = scriptString(toQString(property.key));
    // All six parts go in through one arg call, so a "%1" inside a key or text is not replaced in
    // turn. The attribute bits are the reverse of the script flags: READONLY alone gives writable
    // false, enumerable true and configurable true.
    QString script = QStringLiteral("Object.defineProperty(%1, %2, {value: %3, writable: %4, enumerable: %5, "
                                    "configurable: %6});")
                         .arg(m_path, key, expression,
                              (property.attribute & V8_PROPERTY_ATTRIBUTE_READONLY) ? "false" : "true",
                              (property.attribute & V8_PROPERTY_ATTRIBUTE_DONTENUM) ? "false" : "true",
                              (property.attribute & V8_PROPERTY_ATTRIBUTE_DONTDELETE) ? "false" : "true");
    m_host->runWithHost(script);
    // The page has just received an empty {}, so the inner properties can follow only now. Paths
    // nest by quoted key: b inside the global's a is window["a"]["b"].
    if (value->IsObject()) {
        value->m_host = m_host;
        value->m_generation = m_generation;
        value->m_path = m_path + QLatin1Char('[') + key + QLatin1Char(']');
        for (const Property& inner : value->m_properties) {
            value->mirror(inner);
        }
    }
}

// A missing or malformed pair yields empty values instead of failing, and an unknown kind ends as
// undefined.
CefRefPtr<CefV8Value> CefV8ValueImpl::fromScript(const QVariant& encoded)
{
    QVariantList pair = encoded.toList();
    QString kind = pair.value(0).toString();
    QVariant value = pair.value(1);
    if (kind == QLatin1String("s")) {
        return CreateString(value.toString().toStdU16String());
    }
    if (kind == QLatin1String("n")) {
        double number = value.toDouble();
        // Script has one number type, so whole numbers in range become Int: 5 is an Int, 2.5 and
        // 3000000000 are Doubles. Negative zero stays a Double because an int would lose its sign,
        // and NaN fails the first comparison.
        bool isInt = std::trunc(number) == number && number >= std::numeric_limits<int>::min() &&
                     number <= std::numeric_limits<int>::max() && !(number == 0 && std::signbit(number));
        return isInt ? CreateInt(static_cast<int>(number)) : CreateDouble(number);
    }
    if (kind == QLatin1String("b")) {
        return CreateBool(value.toBool());
    }
    if (kind == QLatin1String("l")) {
        return CreateNull();
    }
    if (kind == QLatin1String("o")) {
        return CreateObject();
    }
    return CreateUndefined();
}

// For "u" the page's closure returns the absent second element, which is undefined. Null therefore
// needs a kind of its own, which the closure turns into null.
QVariantList CefV8ValueImpl::toScript(CefRefPtr<CefV8Value> value)
{
    if (!value) {
        return {QStringLiteral("u")};
    }
    switch (value->GetType()) {
    case Null: return {QStringLiteral("l")};
    case Bool: return {QStringLiteral("b"), value->GetBoolValue()};
    case Int:
    case Double: return {QStringLiteral("n"), value->GetDoubleValue()};
    case String: return {QStringLiteral("s"), toQString(value->GetStringValue())};
    default:
        // Objects made on the native side are not handed back to pages.
        return {QStringLiteral("u")};
    }
}
