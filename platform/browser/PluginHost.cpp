/*
 * Runs NPAPI plug-in libraries inside the page's embed and object elements.
 * CefPluginFactory::create picks the library, asks the client about the frames concerned, makes
 * the CefPluginInstance and the CefPluginHost widget around it, and puts the library's methods on
 * the elements. Script then calls the library through __npInvoke, and the library calls the page
 * through the element object and callElement. The host owns the instance, while the element object
 * refers to it weakly. A Call on the stack keeps the instance alive and puts off the widget's
 * deferred deletion while library or page code runs below it.
 */
#include "platform/browser/PluginHost.h"

#include <stdlib.h>

#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QWebFrame>

#include "platform/browser/App.h"
#include "platform/browser/PluginLibrary.h"
#include "platform/browser/WebView.h"

namespace {

QString toQString(const CefString& text)
{
    return QString::fromStdU16String(text.ToString16());
}

CefString toCef(const QString& text)
{
    return CefString(text.toStdU16String());
}

QList<CefPluginLibrary*> libraries()
{
    QList<CefPluginLibrary*> loaded;
    for (const CefString& path : CefExtraPluginPaths()) {
        if (CefPluginLibrary* library = CefPluginLibrary::open(toQString(path))) {
            loaded << library;
        }
    }
    return loaded;
}

void allFrames(QWebFrame* frame, QList<QWebFrame*>& frames)
{
    frames << frame;
    for (QWebFrame* child : frame->childFrames()) {
        allFrames(child, frames);
    }
}

QList<QWebFrame*> allFrames(CefWebPage* page)
{
    QList<QWebFrame*> frames;
    allFrames(page->mainFrame(), frames);
    return frames;
}

// An element that may hold the type: its type says so, or it names none
// and its document decides.
QList<QWebElement> elementsOfType(QWebFrame* frame, const QString& mimeType)
{
    QList<QWebElement> found;
    for (const QWebElement& element : frame->findAllElements(QStringLiteral("embed, object")).toList()) {
        QString type = element.attribute(QStringLiteral("type")).trimmed();
        if (type.isEmpty() || type.compare(mimeType, Qt::CaseInsensitive) == 0) {
            found << element;
        }
    }
    return found;
}

// Each of the element's attributes is among those QtWebKit gave create.
bool hasAttributes(const QWebElement& element, const QStringList& names, const QStringList& values)
{
    // The test goes one way: QtWebKit may pass more than the element's attributes, such as an
    // object's param children, and that does not count against it. An element without attributes
    // matches anything.
    for (const QString& attribute : element.attributeNames()) {
        bool given = false;
        for (int i = 0; i < names.size() && !given; ++i) {
            given = names[i].compare(attribute, Qt::CaseInsensitive) == 0 &&
                    values.value(i) == element.attribute(attribute);
        }
        if (!given) {
            return false;
        }
    }
    return true;
}

// Names that pass are pasted into script text by elementHasFunction and callElement, where
// anything but an identifier would change the script. play and $x1 match; a.b and 1st do not.
bool isName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_$][A-Za-z0-9_$]*$"));
    return pattern.match(name).hasMatch();
}

// Values from script: numbers, texts, truth values and nothing.
bool toVariant(const QVariant& value, NPVariant* variant)
{
    // Set first so that a refused value still leaves a valid variant: elementInvoke ignores the
    // result of this function and hands the library Void for, say, a list.
    variant->type = NPVariantType_Void;
    switch (static_cast<int>(value.type())) {
    case QMetaType::UnknownType: return true;
    case QMetaType::Bool:
        variant->type = NPVariantType_Bool;
        variant->value.boolValue = value.toBool();
        return true;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        // Script has one number type, so integers go as doubles too; beyond 2^53 they can lose
        // digits: 9007199254740993 becomes 9007199254740992.
        variant->type = NPVariantType_Double;
        variant->value.doubleValue = value.toDouble();
        return true;
    case QMetaType::QString: cefPluginStringVariant(value.toString(), variant); return true;
    default: return false;
    }
}

QVariant fromVariant(const NPVariant& variant)
{
    switch (variant.type) {
    case NPVariantType_Bool: return QVariant(variant.value.boolValue);
    case NPVariantType_Int32: return QVariant(variant.value.intValue);
    case NPVariantType_Double: return QVariant(variant.value.doubleValue);
    case NPVariantType_String:
        return QString::fromUtf8(variant.value.stringValue.UTF8Characters,
                                 static_cast<int>(variant.value.stringValue.UTF8Length));
    default: return QVariant();
    }
}

// The element as a script object for the library: the page's functions on it.
struct CefElementObject : NPObject {
    // Weak, because the library may keep the element object longer than its instance lives; hostOf
    // then finds nothing and the calls fail.
    std::weak_ptr<CefPluginInstance> instance;
};

CefPluginHost* hostOf(NPObject* object)
{
    std::shared_ptr<CefPluginInstance> instance = static_cast<CefElementObject*>(object)->instance.lock();
    return instance != nullptr ? instance->host() : nullptr;
}

NPObject* allocateElement(NPP, NPClass*)
{
    return new CefElementObject;
}

void deallocateElement(NPObject* object)
{
    delete static_cast<CefElementObject*>(object);
}

bool elementHasMethod(NPObject* object, NPIdentifier name)
{
    CefPluginHost* host = hostOf(object);
    return host != nullptr && host->elementHasFunction(cefPluginIdentifierName(name));
}

bool elementInvoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result)
{
    result->type = NPVariantType_Void;
    CefPluginHost* host = hostOf(object);
    if (host == nullptr) {
        return false;
    }
    QVariantList arguments;
    for (uint32_t i = 0; i < count; ++i) {
        arguments << fromVariant(args[i]);
    }
    QVariant returned;
    if (!host->callElement(cefPluginIdentifierName(name), arguments, &returned)) {
        return false;
    }
    toVariant(returned, result);
    return true;
}

// The fields go by position. Apart from its allocation, asking for a method and calling it are all
// the element offers the library; properties and the rest are left null.
NPClass elementClass = {NP_CLASS_STRUCT_VERSION,
                        allocateElement,
                        deallocateElement,
                        nullptr,
                        elementHasMethod,
                        elementInvoke,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr};

// Puts the library's method names on the frame's plug-in elements: each
// calls the element's host, and a refused call is a script error.
void installMethods(QWebFrame* frame, const QStringList& names)
{
    QString list = QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(names)).toJson(QJsonDocument::Compact));
    // The functions sit on the prototypes, so one installation covers the frame's elements,
    // present and future, and looks up __npInvoke on the element at the call. A name the prototype
    // already has is left alone: a library's focus does not replace the page's own. __npInvoke
    // answers [true, value] or [false, message], and the second becomes the thrown Error.
    frame->evaluateJavaScript(QStringLiteral(
        "(function (names) {"
        "  [HTMLEmbedElement.prototype, HTMLObjectElement.prototype].forEach(function (proto) {"
        "    names.forEach(function (name) {"
        "      if (name in proto) return;"
        "      proto[name] = function () {"
        "        if (typeof this.__npInvoke !== 'function') throw new TypeError(name + ': not a plug-in element');"
        "        var r = this.__npInvoke(name, Array.prototype.slice.call(arguments));"
        "        if (!r[0]) throw new Error(r[1]);"
        "        return r[1];"
        "      };"
        "    });"
        "  });"
        "})(%1);").arg(list));
}

QStringList methodNames(NPObject* scriptable)
{
    QStringList names;
    NPIdentifier* identifiers = nullptr;
    uint32_t count = 0;
    if (scriptable == nullptr || scriptable->_class->enumerate == nullptr ||
        !scriptable->_class->enumerate(scriptable, &identifiers, &count)) {
        return names;
    }
    for (uint32_t i = 0; i < count; ++i) {
        QString name = cefPluginIdentifierName(identifiers[i]);
        if (isName(name)) {
            names << name;
        }
    }
    // By NPAPI rules the array enumerate fills belongs to the caller.
    free(identifiers);
    return names;
}

} // namespace

CefPluginInstance::~CefPluginInstance()
{
    destroy();
}

std::shared_ptr<CefPluginInstance> CefPluginInstance::create(CefPluginLibrary* library, const QString& mimeType,
                                                             const QStringList& names, const QStringList& values,
                                                             CefWebPage* page)
{
    std::shared_ptr<CefPluginInstance> instance(new CefPluginInstance);
    instance->m_library = library;
    instance->m_mimeType = mimeType;
    instance->m_page = page;
    // Must be set before newp: the library may call back with this NPP from inside it, and of()
    // finds the instance here.
    instance->m_npp.ndata = instance.get();
    // Holds the bytes argn and argv point into until newp returns. Names and values alternate, so
    // type and width fill places 0 to 3 and the loop below reads pairs at 0 and 2.
    QList<QByteArray> texts;
    for (int i = 0; i < names.size(); ++i) {
        texts << names[i].toUtf8() << values.value(i).toUtf8();
    }
    std::vector<char*> argn;
    std::vector<char*> argv;
    for (int i = 0; i + 1 < texts.size(); i += 2) {
        argn.push_back(texts[i].data());
        argv.push_back(texts[i + 1].data());
    }
    QByteArray type = mimeType.toUtf8();
    NPError error = library->functions().newp(type.data(), &instance->m_npp, NP_EMBED, static_cast<int16_t>(argn.size()),
                                              argn.data(), argv.data(), nullptr);
    // m_created is still false here, so the instance goes without calling destroy on an element
    // the library never made.
    if (error != NPERR_NO_ERROR) {
        qWarning("[browser] plug-in %s: no element of %s (error %d)", qPrintable(library->path()), type.constData(),
                 error);
        return nullptr;
    }
    instance->m_created = true;
    // An instance without a scriptable object is still used: methodNames is then empty and
    // __npInvoke refuses its calls.
    if (library->functions().getvalue(&instance->m_npp, NPPVpluginScriptableNPObject, &instance->m_scriptable) !=
        NPERR_NO_ERROR) {
        instance->m_scriptable = nullptr;
    }
    return instance;
}

CefPluginInstance* CefPluginInstance::of(NPP npp)
{
    return npp != nullptr ? static_cast<CefPluginInstance*>(npp->ndata) : nullptr;
}

void CefPluginInstance::setHost(CefPluginHost* host)
{
    m_host = host;
}

// The library gets a QWidget pointer, not a native window handle; a null window takes it back.
void CefPluginInstance::setWindow(QWidget* window, const QSize& size)
{
    if (!m_created) {
        return;
    }
    NPWindow area{};
    area.window = window;
    area.width = static_cast<uint32_t>(size.width());
    area.height = static_cast<uint32_t>(size.height());
    m_library->functions().setwindow(&m_npp, window != nullptr ? &area : nullptr);
}

void CefPluginInstance::hostDestroyed()
{
    // The order matters: without a host, callbacks during the teardown find no element; the window
    // is withdrawn while the library can still let go of its widget; destroy comes last, as
    // setWindow does nothing after it.
    m_host = nullptr;
    setWindow(nullptr, QSize());
    destroy();
}

void CefPluginInstance::destroy()
{
    if (!m_created) {
        return;
    }
    // Cleared before the library is called, so a second destroy, from the destructor or a
    // callback, does nothing.
    m_created = false;
    cefPluginReleaseObject(m_scriptable);
    m_scriptable = nullptr;
    m_library->functions().destroy(&m_npp, nullptr);
}

// shared_from_this needs the instance to be owned by a shared_ptr, as it is from create's first
// line, even during newp. The page is told of the call as well, so that closeNow can wait for its
// end.
CefPluginInstance::Call::Call(CefPluginInstance* instance) : m_instance(instance->shared_from_this())
{
    ++m_instance->m_calls;
    if (m_instance->m_page != nullptr) {
        m_instance->m_page->enterNativeCall();
    }
}

CefPluginInstance::Call::~Call()
{
    if (m_instance->m_page != nullptr) {
        m_instance->m_page->leaveNativeCall();
    }
    CefPluginHost* host = m_instance->m_host;
    // Of nested calls the outermost alone asks again for a deletion that event() put off: 2 to 1
    // does nothing, 1 to 0 posts it. deleteLater, since callElement or __npInvoke of this very
    // host may still be running.
    if (--m_instance->m_calls == 0 && host != nullptr && host->m_deletePending) {
        host->deleteLater();
    }
}

CefPluginHost::CefPluginHost(std::shared_ptr<CefPluginInstance> instance) : m_instance(std::move(instance))
{
    static int lastId = 0;
    // Ids start at 1, because the script in element() answers 0 for an element with no host.
    m_id = ++lastId;
    m_instance->setHost(this);
    m_instance->setWindow(this, size());
}

CefPluginHost::~CefPluginHost()
{
    m_instance->hostDestroyed();
}

bool CefPluginHost::event(QEvent* event)
{
    // The library's code is on the stack below the call: the host, and the
    // library's widget in it, go once the call is over.
    if (event->type() == QEvent::DeferredDelete && m_instance->calls() > 0) {
        m_deletePending = true;
        hide();
        return true;
    }
    return QWidget::event(event);
}

void CefPluginHost::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_instance->setWindow(this, size());
}

// QtWebKit never told create which element the host stands for, so the first use searches the page
// for the one whose __npHostId matches m_id. Frames the client refuses are skipped, so this search
// runs no script in them. A hit is kept; a miss is not, and the next call searches again.
QWebElement CefPluginHost::element()
{
    CefWebPage* page = m_instance->page();
    if (!m_element.isNull() || page == nullptr) {
        return m_element;
    }
    for (QWebFrame* frame : allFrames(page)) {
        if (!CefPluginFactory::mayLoad(page, frame, m_instance->mimeType())) {
            continue;
        }
        for (const QWebElement& candidate : elementsOfType(frame, m_instance->mimeType())) {
            // Asking may create the plug-ins of other elements.
            QVariant id = QWebElement(candidate).evaluateJavaScript(
                QStringLiteral("typeof this.__npHostId === 'function' ? this.__npHostId() : 0"));
            if (id.toInt() == m_id) {
                m_element = candidate;
                return m_element;
            }
        }
    }
    return QWebElement();
}

bool CefPluginHost::elementHasFunction(const QString& name)
{
    QWebElement target = element();
    return isName(name) && !target.isNull() &&
           target.evaluateJavaScript(QStringLiteral("typeof this.%1 === 'function'").arg(name)).toBool();
}

bool CefPluginHost::callElement(const QString& name, const QVariantList& arguments, QVariant* result)
{
    QWebElement target = element();
    if (!isName(name) || target.isNull()) {
        return false;
    }
    CefPluginInstance::Call call(m_instance.get());
    // The arguments travel through this member and not the script text, so their values need no
    // escaping. The script fetches them before f starts, so a nested callElement inside f may
    // overwrite them.
    m_eventArguments = arguments;
    QVariant done = target.evaluateJavaScript(
        QStringLiteral("(function (el) { var f = el.%1; if (typeof f !== 'function') return [false];"
                       " return [true, f.apply(el, el.__npEventArguments())]; })(this)")
            .arg(name));
    m_eventArguments.clear();
    QVariantList answer = done.toList();
    // A script error leaves done without a list; value(0) is then an invalid QVariant, toBool
    // gives false and the caller sees a failed call.
    if (answer.value(0).toBool()) {
        *result = answer.value(1);
        return true;
    }
    return false;
}

QVariantList CefPluginHost::__npInvoke(const QString& name, const QVariantList& arguments)
{
    NPObject* scriptable = m_instance->scriptable();
    if (scriptable == nullptr || scriptable->_class->invoke == nullptr) {
        return {false, QStringLiteral("%1: the plug-in has no script methods").arg(name)};
    }
    std::vector<NPVariant> values(static_cast<size_t>(arguments.size()));
    bool converted = true;
    int bad = 0;
    // After the first bad argument the rest stay unconverted, but every variant is still released
    // below. With (5, [1], 'a') the list is refused, bad becomes 2, and the library is not called.
    for (int i = 0; i < arguments.size(); ++i) {
        if (converted && !toVariant(arguments[i], &values[static_cast<size_t>(i)])) {
            converted = false;
            bad = i + 1;
        }
    }
    QVariantList answer;
    if (!converted) {
        answer = {false, QStringLiteral("%1: argument %2 is neither a number, a text nor a truth value").arg(name).arg(bad)};
    } else {
        CefPluginInstance::Call call(m_instance.get());
        // Clears a text left by an earlier call, so that the error read below belongs to this one.
        CefPluginLibrary::takeException();
        NPVariant result;
        result.type = NPVariantType_Void;
        QByteArray method = name.toUtf8();
        if (scriptable->_class->invoke(scriptable, cefPluginIdentifier(method.constData()), values.data(),
                                       static_cast<uint32_t>(values.size()), &result)) {
            answer = {true, fromVariant(result)};
        } else {
            QString error = CefPluginLibrary::takeException();
            answer = {false, error.isEmpty() ? name + QStringLiteral(": the call failed") : error};
        }
        cefPluginReleaseVariant(&result);
    }
    for (NPVariant& value : values) {
        cefPluginReleaseVariant(&value);
    }
    return answer;
}

CefPluginFactory::CefPluginFactory(CefWebPage* page) : QWebPluginFactory(page), m_page(page) {}

QList<QWebPluginFactory::Plugin> CefPluginFactory::plugins() const
{
    QList<Plugin> plugins;
    for (CefPluginLibrary* library : libraries()) {
        Plugin plugin;
        plugin.name = library->name();
        plugin.description = library->description();
        for (const CefPluginLibrary::MimeType& type : library->mimeTypes()) {
            MimeType mime;
            mime.name = type.name;
            mime.description = type.description;
            mime.fileExtensions = type.extensions;
            plugin.mimeTypes << mime;
        }
        plugins << plugin;
    }
    return plugins;
}

// Without a client or a request handler the answer is no. finishClose drops the client, so a
// closed browser's frames get no plug-in either.
bool CefPluginFactory::mayLoad(CefWebPage* page, QWebFrame* frame, const QString& mimeType)
{
    CefBrowserImpl* browser = page->browser();
    CefRefPtr<CefClient> client = browser->GetClient();
    CefRefPtr<CefRequestHandler> handler = client ? client->GetRequestHandler() : nullptr;
    return handler && handler->CanLoadPlugin(browser, browser->frame(frame), toCef(mimeType));
}

// Two elements with the same attributes are both returned: they cannot be told apart here, so
// create has to clear the frames of both with the client.
QList<QWebElement> CefPluginFactory::candidates(CefWebPage* page, const QString& mimeType, const QStringList& names,
                                                const QStringList& values)
{
    QList<QWebElement> found;
    for (QWebFrame* frame : allFrames(page)) {
        for (const QWebElement& element : elementsOfType(frame, mimeType)) {
            if (hasAttributes(element, names, values)) {
                found << element;
            }
        }
    }
    return found;
}

QObject* CefPluginFactory::create(const QString& mimeType, const QUrl&, const QStringList& argumentNames,
                                  const QStringList& argumentValues) const
{
    CefPluginLibrary* library = nullptr;
    for (CefPluginLibrary* candidate : libraries()) {
        if (library == nullptr && candidate->serves(mimeType)) {
            library = candidate;
        }
    }
    if (library == nullptr || m_page == nullptr) {
        return nullptr;
    }
    // QtWebKit does not say which element asks: while any element that may
    // be the one sits in a frame the client refuses, none gets the plug-in.
    QList<QWebElement> elements = candidates(m_page, mimeType, argumentNames, argumentValues);
    QList<QWebFrame*> frames;
    for (const QWebElement& element : elements) {
        QWebFrame* frame = element.webFrame();
        if (!mayLoad(m_page, frame, mimeType)) {
            QUrl where = frame->url().isEmpty() ? frame->requestedUrl() : frame->url();
            qWarning("[browser] plug-in %s refused: an element of its type is in %s", qPrintable(mimeType),
                     qPrintable(where.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)));
            return nullptr;
        }
        // Each frame goes in once, so that the methods are not installed twice in a frame with two
        // matching elements.
        if (!frames.contains(frame)) {
            frames << frame;
        }
    }
    // With no candidate the loop above asked nobody, and going on would load a plug-in without the
    // client's consent.
    if (frames.isEmpty()) {
        qWarning("[browser] plug-in %s refused: its element is not in the page", qPrintable(mimeType));
        return nullptr;
    }
    std::shared_ptr<CefPluginInstance> instance =
        CefPluginInstance::create(library, mimeType, argumentNames, argumentValues, m_page);
    if (instance == nullptr) {
        return nullptr;
    }
    CefPluginHost* host = new CefPluginHost(instance);
    QStringList names = methodNames(instance->scriptable());
    // All candidate frames get the methods, as the one with the element is still unknown.
    for (QWebFrame* frame : frames) {
        installMethods(frame, names);
    }
    return host;
}

NPError cefPluginBrowserValue(NPP npp, NPNVariable variable, void* value)
{
    CefPluginInstance* instance = CefPluginInstance::of(npp);
    if (instance == nullptr || value == nullptr || variable != NPNVPluginElementNPObject) {
        return NPERR_INVALID_PARAM;
    }
    // The host is set after newp has returned, so a library asking for its element from inside
    // newp gets this error; from the first setwindow on it can succeed.
    if (instance->host() == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    CefElementObject* element = static_cast<CefElementObject*>(cefPluginCreateObject(npp, &elementClass));
    // Each request makes a new object, and the reference goes to the library, which releases it
    // under NPAPI rules.
    element->instance = instance->shared_from_this();
    *static_cast<NPObject**>(value) = element;
    return NPERR_NO_ERROR;
}

bool cefPluginInvoke(NPP npp, NPObject* object, NPIdentifier method, const NPVariant* args, uint32_t argCount,
                     NPVariant* result)
{
    CefPluginInstance* instance = CefPluginInstance::of(npp);
    if (instance == nullptr || object == nullptr || object->_class->invoke == nullptr || result == nullptr) {
        return false;
    }
    // The object may be the page's element, whose script can remove the plug-in or close the
    // browser in the middle of the call.
    CefPluginInstance::Call call(instance);
    return object->_class->invoke(object, method, args, argCount, result);
}

bool cefPluginHasMethod(NPP npp, NPObject* object, NPIdentifier method)
{
    CefPluginInstance* instance = CefPluginInstance::of(npp);
    if (instance == nullptr || object == nullptr || object->_class->hasMethod == nullptr) {
        return false;
    }
    CefPluginInstance::Call call(instance);
    return object->_class->hasMethod(object, method);
}
