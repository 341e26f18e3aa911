// The entry points of a Qt plug-in library and its elements: one widget per
// element, its public slots called by name and argument count, its signals
// queued to the page function of their name. GUI thread only, except that
// the widget's signals may be raised on any thread (they are queued here).

#include <string.h>

#include <QByteArray>
#include <QMetaMethod>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include "platform/npapi/QtNPBindable.h"
#include "platform/npapi/QtNPFactory.h"
#include "platform/npapi/npfunctions.h"

// Turns a QWidget class into a plug-in element by translating between the browser's function
// tables and Qt's meta-object system. NP_Initialize must come first: it stores the browser table
// that the conversion and script code calls through, and builds the class list that newInstance
// asks for a widget. An element is a QtNPInstance hung on npp->pdata, tying together the widget, a
// forwarder that carries its signals out to the page, and a script object that carries calls in to
// its slots. destroyInstance takes these apart in a fixed order, since a page can hold the script
// object longer than the element lives.
#define NP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The browser's own table, not a copy: it has to stay valid for as long as elements or their
// script objects are in use.
NPBrowserFuncs* browser = nullptr;
// Owned here from NP_Initialize to NP_Shutdown; while it is null, newInstance refuses to make
// elements.
QtNPFactory* factory = nullptr;

// The widget's own methods: those of QWidget and QObject are no script methods or events.
int firstOwnMethod()
{
    // Qt numbers inherited methods before a class's own, so an index from this count upward
    // belongs to a class derived from QWidget.
    return QWidget::staticMetaObject.methodCount();
}

// A name that is not a string gives an empty array, which matches no method, so lookups by it
// simply fail.
QByteArray identifierName(NPIdentifier identifier)
{
    if (!browser->identifierisstring(identifier)) {
        return QByteArray();
    }
    char* text = browser->utf8fromidentifier(identifier);
    QByteArray name(text);
    // The text came from the browser's allocator and must go back to it; name already holds its
    // own copy.
    browser->memfree(text);
    return name;
}

// The text is copied into browser memory so that releasevariantvalue can free it, whichever side
// ends up holding the variant.
void setString(NPVariant* variant, const QByteArray& utf8)
{
    // The extra byte takes the terminating zero that QByteArray keeps after its data, while the
    // stored length leaves it out: "abc" allocates 4 bytes and reports 3.
    char* copy = static_cast<char*>(browser->memalloc(static_cast<uint32_t>(utf8.size()) + 1));
    memcpy(copy, utf8.constData(), static_cast<size_t>(utf8.size()) + 1);
    variant->type = NPVariantType_String;
    variant->value.stringValue.UTF8Characters = copy;
    variant->value.stringValue.UTF8Length = static_cast<uint32_t>(utf8.size());
}

// Strings in the result are browser memory that the receiver of the variant must release. The type
// starts as Void, so a value with no script form arrives as undefined instead of leaving the
// variant unset.
void toVariant(const QVariant& value, NPVariant* variant)
{
    variant->type = NPVariantType_Void;
    switch (static_cast<int>(value.type())) {
    case QMetaType::UnknownType:
        return;
    case QMetaType::Bool:
        variant->type = NPVariantType_Bool;
        variant->value.boolValue = value.toBool();
        return;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::UChar:
        variant->type = NPVariantType_Int32;
        variant->value.intValue = value.toInt();
        return;
    case QMetaType::QString:
        setString(variant, value.toString().toUtf8());
        return;
    case QMetaType::QByteArray:
        setString(variant, value.toByteArray());
        return;
    // Wider integers and float land here. An unsigned 3000000000 does not fit Int32 but is exact
    // as a double; double is tried before text so that numbers stay numbers.
    default:
        if (value.canConvert<double>()) {
            variant->type = NPVariantType_Double;
            variant->value.doubleValue = value.toDouble();
        } else if (value.canConvert<QString>()) {
            setString(variant, value.toString().toUtf8());
        }
    }
}

// Void, Null and Object all give an invalid QVariant; convertArgument turns objects away first, so
// that there an invalid value means null or undefined.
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

// A script argument as the parameter's type; false when it is not one.
bool convertArgument(const NPVariant& argument, int type, QVariant& converted)
{
    // Without this test an object would come out of fromVariant invalid and pass for an empty
    // value below.
    if (argument.type == NPVariantType_Object) {
        return false;
    }
    converted = fromVariant(argument);
    if (!converted.isValid()) {
        // Null and undefined stand for the type's empty value.
        converted = QVariant(type, nullptr);
        return true;
    }
    // A double bound for any type other than those listed must be whole, because QVariant would
    // round it silently: 2.0 is accepted for an int parameter, 2.5 is refused.
    if (converted.userType() == QMetaType::Double && type != QMetaType::Double && type != QMetaType::Float &&
        type != QMetaType::QString && type != QMetaType::Bool) {
        double number = converted.toDouble();
        if (number != static_cast<double>(static_cast<long long>(number))) {
            return false;
        }
    }
    // Changes the value in place and reports whether it worked: the text "12" becomes the int 12,
    // while "abc" for an int gives false.
    return converted.convert(type);
}

class QtSignalForwarder;

} // namespace

// One element: its widget and what the page sees of it.
struct QtNPInstance {
    NPP npp = nullptr;
    QString mimeType;
    QMap<QByteArray, QVariant> parameters;
    // Turns null by itself if the widget is deleted elsewhere, for example by its Qt parent, so
    // users of it test it before each use.
    QPointer<QWidget> widget;
    QtSignalForwarder* forwarder = nullptr;
    // Holds one reference, released in destroyInstance; the page may hold more.
    NPObject* scriptable = nullptr;

    // Widgets without the QtNPBindable base arrive here as null from dynamic_cast and are skipped.
    // The function sits in this struct because QtNPBindable names it as friend.
    static void bind(QtNPBindable* bindable, QtNPInstance* instance)
    {
        if (bindable != nullptr) {
            bindable->m_instance = instance;
        }
    }
};

// Binding happens after the widget is constructed and is undone before it is deleted, so a call
// from the widget's constructor or destructor gets the empty value.
QString QtNPBindable::mimeType() const
{
    return m_instance != nullptr ? m_instance->mimeType : QString();
}

QMap<QByteArray, QVariant> QtNPBindable::parameters() const
{
    return m_instance != nullptr ? m_instance->parameters : QMap<QByteArray, QVariant>();
}

namespace {

// Receives every signal of the widget, always queued: a page function runs
// after the call that raised the event has returned, on the GUI thread.
class QtSignalForwarder : public QObject {
public:
    QtSignalForwarder(QtNPInstance* instance, QWidget* widget) : m_instance(instance)
    {
        const QMetaObject* meta = widget->metaObject();
        for (int index = firstOwnMethod(); index < meta->methodCount(); ++index) {
            if (meta->method(index).methodType() == QMetaMethod::Signal) {
                // The class has no slots of its own to name, so each signal is connected to a
                // made-up method index past QObject's methods. If QObject had 5 methods, signal 40
                // would be connected to index 45, and qt_metacall would get 40 back. Queueing
                // copies the arguments, so their types must be known to QMetaType.
                QMetaObject::connect(widget, index, this, QObject::staticMetaObject.methodCount() + index,
                                     Qt::QueuedConnection);
            }
        }
    }

    int qt_metacall(QMetaObject::Call call, int id, void** arguments) override
    {
        // QObject handles its own indexes and subtracts its method count from the rest, which
        // leaves the signal's index in the widget's meta-object.
        id = QObject::qt_metacall(call, id, arguments);
        if (id < 0 || call != QMetaObject::InvokeMetaMethod) {
            return id;
        }
        forward(id, arguments);
        return -1;
    }

private:
    // The element may go while its page function runs: nothing of this
    // object is used after the call.
    void forward(int signalIndex, void** arguments)
    {
        QWidget* widget = m_instance->widget;
        if (widget == nullptr) {
            return;
        }
        QMetaMethod signal = widget->metaObject()->method(signalIndex);
        // Taken into locals before the page is called, because m_instance may be gone once the
        // call returns.
        NPP npp = m_instance->npp;
        QByteArray name = signal.name();
        QVector<NPVariant> values(signal.parameterCount());
        for (int i = 0; i < signal.parameterCount(); ++i) {
            // Entry 0 of a Qt argument array is the place for the return value, so parameter i is
            // at i + 1.
            toVariant(QVariant(signal.parameterType(i), arguments[i + 1]), &values[i]);
        }
        NPObject* element = nullptr;
        if (browser->getvalue(npp, NPNVPluginElementNPObject, &element) == NPERR_NO_ERROR && element != nullptr) {
            NPIdentifier method = browser->getstringidentifier(name.constData());
            NPVariant result;
            // A page without a function of the signal's name is no error: the event is dropped.
            // The result is released only when invoke succeeded.
            if (browser->hasmethod(npp, element, method) &&
                browser->invoke(npp, element, method, values.constData(), static_cast<uint32_t>(values.size()),
                                &result)) {
                browser->releasevariantvalue(&result);
            }
            browser->releaseobject(element);
        }
        // Frees the browser copies that toVariant made for text arguments, whether or not a page
        // function ran.
        for (NPVariant& value : values) {
            browser->releasevariantvalue(&value);
        }
    }

    QtNPInstance* m_instance;
};

// The script object of an element: the widget's public slots.
struct QtNPObject : NPObject {
    // Null until newInstance sets it and again once the element is destroyed; the script functions
    // then fail instead of reaching a deleted element.
    QtNPInstance* instance;
};

QtNPInstance* instanceOf(NPObject* object)
{
    // The cast holds because objects of scriptClass are made by allocateObject, which creates a
    // QtNPObject.
    return static_cast<QtNPObject*>(object)->instance;
}

// Protected and private slots stay hidden from the page, and so do Q_INVOKABLE methods, which Qt
// does not count as slots.
bool isScriptMethod(const QMetaMethod& method)
{
    return method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Public;
}

NPObject* allocateObject(NPP, NPClass*)
{
    QtNPObject* object = new QtNPObject;
    object->instance = nullptr;
    return object;
}

void deallocateObject(NPObject* object)
{
    // NPObject has no virtual destructor, so the delete must go through the type that
    // allocateObject created.
    delete static_cast<QtNPObject*>(object);
}

void invalidateObject(NPObject* object)
{
    static_cast<QtNPObject*>(object)->instance = nullptr;
}

// Looks at the name alone, so a true answer does not promise that invoke finds a form with the
// caller's number of arguments.
bool hasMethod(NPObject* object, NPIdentifier name)
{
    QtNPInstance* instance = instanceOf(object);
    if (instance == nullptr || instance->widget == nullptr) {
        return false;
    }
    QByteArray wanted = identifierName(name);
    const QMetaObject* meta = instance->widget->metaObject();
    for (int index = firstOwnMethod(); index < meta->methodCount(); ++index) {
        QMetaMethod method = meta->method(index);
        if (isScriptMethod(method) && method.name() == wanted) {
            return true;
        }
    }
    return false;
}

// Returns false so that a failing script call can set its error text and leave in one statement.
bool fail(NPObject* object, const QByteArray& message)
{
    browser->setexception(object, message.constData());
    return false;
}

// Lists the forms of a method for the error text of invoke, such as "seek(int), seek(int,bool)";
// empty when the name is unknown.
QByteArray signatures(const QMetaObject* meta, const QByteArray& name)
{
    QByteArray list;
    for (int index = firstOwnMethod(); index < meta->methodCount(); ++index) {
        QMetaMethod method = meta->method(index);
        if (isScriptMethod(method) && method.name() == name) {
            list += (list.isEmpty() ? "" : ", ") + method.methodSignature();
        }
    }
    return list;
}

// The slot of that name with as many parameters as there are arguments;
// shortened signatures of defaulted parameters are slots of their own.
bool invoke(NPObject* object, NPIdentifier name, const NPVariant* arguments, uint32_t count, NPVariant* result)
{
    // Set before any return, so that a failed call also leaves a result that can be released.
    result->type = NPVariantType_Void;
    QtNPInstance* instance = instanceOf(object);
    if (instance == nullptr || instance->widget == nullptr) {
        return fail(object, "the plug-in element is gone");
    }
    QWidget* widget = instance->widget;
    QByteArray wanted = identifierName(name);
    const QMetaObject* meta = widget->metaObject();
    QMetaMethod chosen;
    // The first match by index wins and argument types play no part: with seek(int) declared
    // before seek(QString), one argument goes to seek(int) even if it is text.
    for (int index = firstOwnMethod(); index < meta->methodCount() && !chosen.isValid(); ++index) {
        QMetaMethod method = meta->method(index);
        if (isScriptMethod(method) && method.name() == wanted && method.parameterCount() == static_cast<int>(count)) {
            chosen = method;
        }
    }
    // QMetaMethod::invoke takes at most ten arguments and the arrays below have ten places, so
    // this check must precede the loop that fills them.
    if (chosen.isValid() && count > 10) {
        return fail(object, wanted + ": more than ten parameters cannot be called");
    }
    if (!chosen.isValid()) {
        QByteArray known = signatures(meta, wanted);
        if (known.isEmpty()) {
            return fail(object, wanted + ": no such method");
        }
        return fail(object, wanted + ": no form takes " + QByteArray::number(count) + " arguments (" + known + ")");
    }
    // The generic arguments only point into these values, which must therefore live until the slot
    // has returned. Unused places stay empty and end the argument list for Qt.
    QVariant values[10];
    QGenericArgument generic[10];
    for (uint32_t i = 0; i < count; ++i) {
        int type = chosen.parameterType(static_cast<int>(i));
        // All arguments are converted before the slot runs, so one bad argument means that the
        // slot is not called at all.
        if (!convertArgument(arguments[i], type, values[i])) {
            return fail(object, wanted + ": argument " + QByteArray::number(i + 1) + " does not convert to " +
                                    QMetaType::typeName(type));
        }
        generic[i] = QGenericArgument(QMetaType::typeName(type), values[i].data());
    }
    QVariant returned;
    // The slot writes its return value into this storage, which must already hold a value of the
    // exact return type. A void slot leaves it invalid, and toVariant then yields Void.
    if (chosen.returnType() != QMetaType::Void) {
        returned = QVariant(chosen.returnType(), nullptr);
    }
    // A direct call runs the slot here and now, which is what makes its return value available.
    // The slot may do anything to the element, so the lines after it use neither instance nor
    // widget.
    bool called = chosen.invoke(widget, Qt::DirectConnection,
                                QGenericReturnArgument(returned.isValid() ? chosen.typeName() : nullptr,
                                                       returned.isValid() ? returned.data() : nullptr),
                                generic[0], generic[1], generic[2], generic[3], generic[4], generic[5], generic[6],
                                generic[7], generic[8], generic[9]);
    if (!called) {
        return fail(object, wanted + ": the call failed");
    }
    toVariant(returned, result);
    return true;
}

// The name array is allocated with memalloc and passes to the caller, who frees it.
bool enumerate(NPObject* object, NPIdentifier** names, uint32_t* count)
{
    QtNPInstance* instance = instanceOf(object);
    *names = nullptr;
    *count = 0;
    if (instance == nullptr || instance->widget == nullptr) {
        return false;
    }
    QList<QByteArray> found;
    const QMetaObject* meta = instance->widget->metaObject();
    for (int index = firstOwnMethod(); index < meta->methodCount(); ++index) {
        QMetaMethod method = meta->method(index);
        // Overloads share one name, and so do the shortened forms of defaulted parameters; each
        // name is reported once.
        if (isScriptMethod(method) && !found.contains(method.name())) {
            found.append(method.name());
        }
    }
    *names = static_cast<NPIdentifier*>(browser->memalloc(static_cast<uint32_t>(sizeof(NPIdentifier) * found.size())));
    for (int i = 0; i < found.size(); ++i) {
        (*names)[i] = browser->getstringidentifier(found[i].constData());
    }
    *count = static_cast<uint32_t>(found.size());
    return true;
}

// The five null entries are invokeDefault and the four property operations: the script object
// offers methods only. The order must follow NPClass.
NPClass scriptClass = {NP_CLASS_STRUCT_VERSION,
                       allocateObject,
                       deallocateObject,
                       invalidateObject,
                       hasMethod,
                       invoke,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       enumerate};

// Null once destroyInstance has cleared pdata, so later calls for the element are answered with an
// error.
QtNPInstance* instanceOf(NPP npp)
{
    return npp != nullptr ? static_cast<QtNPInstance*>(npp->pdata) : nullptr;
}

NPError newInstance(NPMIMEType type, NPP npp, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*)
{
    if (npp == nullptr || factory == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    QString mimeType = QString::fromUtf8(type);
    QObject* object = factory->createObject(mimeType);
    QWidget* widget = qobject_cast<QWidget*>(object);
    // Covers both a type that no class serves and a class that is not a widget; deleting a null
    // object does nothing.
    if (widget == nullptr) {
        delete object;
        qWarning("[npapi] no widget class serves %s", type);
        return NPERR_INVALID_PLUGIN_ERROR;
    }
    QtNPInstance* instance = new QtNPInstance;
    instance->npp = npp;
    instance->mimeType = mimeType;
    for (int i = 0; i < argc; ++i) {
        // When an attribute name occurs twice, the later value replaces the earlier one.
        instance->parameters.insert(QByteArray(argn[i]), QString::fromUtf8(argv[i]));
    }
    instance->widget = widget;
    // Parameters are filled in before this, so the widget sees the complete set as soon as it is
    // bound. Signals raised in its constructor came before the forwarder and do not reach the
    // page.
    QtNPInstance::bind(dynamic_cast<QtNPBindable*>(widget), instance);
    instance->forwarder = new QtSignalForwarder(instance, widget);
    instance->scriptable = browser->createobject(npp, &scriptClass);
    static_cast<QtNPObject*>(instance->scriptable)->instance = instance;
    npp->pdata = instance;
    return NPERR_NO_ERROR;
}

NPError destroyInstance(NPP npp, NPSavedData** saved)
{
    QtNPInstance* instance = instanceOf(npp);
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    if (saved != nullptr) {
        *saved = nullptr;
    }
    npp->pdata = nullptr;
    // Queued events of the widget die with the forwarder.
    delete instance->forwarder;
    // The page may still hold references, so the object is cut off from the instance before this
    // element's own reference is dropped.
    invalidateObject(instance->scriptable);
    browser->releaseobject(instance->scriptable);
    // Unbinding comes before the delete so that the widget's destructor cannot read the instance.
    // If the widget is already gone, both lines work on null and do nothing.
    QtNPInstance::bind(dynamic_cast<QtNPBindable*>(instance->widget.data()), nullptr);
    delete instance->widget;
    delete instance;
    return NPERR_NO_ERROR;
}

// The widget fills the browser's widget for the element; a null window
// means that widget goes, and the element's widget leaves it.
NPError setWindow(NPP npp, NPWindow* window)
{
    QtNPInstance* instance = instanceOf(npp);
    if (instance == nullptr || instance->widget == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    QWidget* widget = instance->widget;
    QWidget* parent = window != nullptr ? static_cast<QWidget*>(window->window) : nullptr;
    if (parent == nullptr) {
        widget->hide();
        // Leaving the parent keeps the browser's widget from deleting this one as its child; the
        // element can be given a new window later.
        widget->setParent(nullptr);
        return NPERR_NO_ERROR;
    }
    if (widget->parentWidget() != parent) {
        // Qt hides a widget when its parent changes, so the show() below is needed even for one
        // that was visible.
        widget->setParent(parent);
    }
    widget->setGeometry(0, 0, static_cast<int>(window->width), static_cast<int>(window->height));
    widget->show();
    return NPERR_NO_ERROR;
}

// Reads only the library's static registration, so it works before NP_Initialize and without an
// element.
NPError pluginValue(NPPVariable variable, void* value)
{
    const QtNPRegistration& registration = qtns_registration();
    switch (variable) {
    case NPPVpluginNameString: *static_cast<const char**>(value) = registration.productName; return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = registration.fileDescription;
        return NPERR_NO_ERROR;
    default: return NPERR_INVALID_PARAM;
    }
}

NPError instanceValue(NPP npp, NPPVariable variable, void* value)
{
    if (variable != NPPVpluginScriptableNPObject) {
        return pluginValue(variable, value);
    }
    QtNPInstance* instance = instanceOf(npp);
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    *static_cast<NPObject**>(value) = browser->retainobject(instance->scriptable);
    return NPERR_NO_ERROR;
}

} // namespace

QStringList qtNPMimeTypes(const QMetaObject& metaObject)
{
    QStringList types;
    for (int i = 0; i < metaObject.classInfoCount(); ++i) {
        QMetaClassInfo info = metaObject.classInfo(i);
        if (qstrcmp(info.name(), "MIME") == 0) {
            // Keeps the text before the first colon: "video/x-demo:dem:Demo" gives "video/x-demo",
            // and an entry without a colon is kept whole.
            types << QString::fromUtf8(info.value()).section(QLatin1Char(':'), 0, 0);
        }
    }
    return types;
}

QtNPClassList::QtNPClassList(const QString& name, const QString& description) : m_name(name), m_description(description)
{
}

QtNPClassList::~QtNPClassList()
{
    qDeleteAll(m_factories);
}

QStringList QtNPClassList::mimeTypes() const
{
    QStringList types;
    for (QtNPFactory* factory : m_factories) {
        types << factory->mimeTypes();
    }
    return types;
}

// The first class added that lists the type serves it; a later class with the same type is not
// reached.
QObject* QtNPClassList::createObject(const QString& type)
{
    for (QtNPFactory* factory : m_factories) {
        if (factory->mimeTypes().contains(type, Qt::CaseInsensitive)) {
            return factory->createObject(type);
        }
    }
    return nullptr;
}

NP_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* pluginFuncs)
{
    // The caller states its table's size; a smaller table would be written past its end.
    if (pluginFuncs == nullptr || pluginFuncs->size < sizeof(NPPluginFuncs)) {
        return NPERR_INVALID_FUNCTABLE_ERROR;
    }
    pluginFuncs->version = NP_VERSION_MINOR;
    pluginFuncs->newp = newInstance;
    pluginFuncs->destroy = destroyInstance;
    pluginFuncs->setwindow = setWindow;
    pluginFuncs->getvalue = instanceValue;
    return NPERR_NO_ERROR;
}

NP_EXPORT NPError NP_Initialize(NPBrowserFuncs* browserFuncs, NPPluginFuncs* pluginFuncs)
{
    if (browserFuncs == nullptr || browserFuncs->size < sizeof(NPBrowserFuncs)) {
        return NPERR_INVALID_FUNCTABLE_ERROR;
    }
    if (pluginFuncs != nullptr) {
        // Done before the globals are set, so a refused table leaves browser and factory as they
        // were.
        NPError error = NP_GetEntryPoints(pluginFuncs);
        if (error != NPERR_NO_ERROR) {
            return error;
        }
    }
    browser = browserFuncs;
    // A repeated call takes the new browser table but keeps the class list already built.
    if (factory == nullptr) {
        factory = qtns_instantiate();
    }
    return NPERR_NO_ERROR;
}

NP_EXPORT NPError NP_Shutdown()
{
    // Deletes the class list and the classes in it, not the widgets they made. A later
    // NP_Initialize builds a new list.
    delete factory;
    factory = nullptr;
    return NPERR_NO_ERROR;
}

NP_EXPORT const char* NP_GetMIMEDescription()
{
    // Static, because the caller gets a bare pointer into it: the text is joined once, as
    // "type:extensions:description", and stays valid afterwards.
    static const QByteArray description = [] {
        const QtNPRegistration& registration = qtns_registration();
        return QByteArray(registration.mimeType) + ':' + registration.fileExtents + ':' + registration.fileDescription;
    }();
    return description.constData();
}

NP_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value)
{
    // Checked here because pluginValue writes through the pointer without a test.
    if (value == nullptr) {
        return NPERR_INVALID_PARAM;
    }
    return pluginValue(variable, value);
}
