/*
 * Loads plug-in libraries with dlopen and supplies the browser functions they call back. For a new
 * path, open runs load, which has the library fill its function table, hands it the one from
 * browserFunctions and reads its name, description and types. Names cross as interned identifiers;
 * strings come from memAlloc and go back through memFree, and objects live by their reference
 * count. Text given to setException waits in g_exception until takeException fetches it.
 */
#include "platform/browser/PluginLibrary.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

QString g_exception;

std::set<std::string>& identifiers()
{
    static std::set<std::string> names;
    return names;
}

NPIdentifier getStringIdentifier(const char* name)
{
    return cefPluginIdentifier(name);
}

// Identifiers are made from names only, so null is the one value that is not a string.
bool identifierIsString(NPIdentifier identifier)
{
    return identifier != nullptr;
}

void* memAlloc(uint32_t size)
{
    // malloc(0) may return null, which a caller would read as out of memory, so an empty request
    // still gets one byte.
    return malloc(size == 0 ? 1 : size);
}

void memFree(void* pointer)
{
    free(pointer);
}

// The copy belongs to the caller, who frees it with memFree. It includes the terminating zero:
// "play" takes five bytes.
char* utf8FromIdentifier(NPIdentifier identifier)
{
    if (identifier == nullptr) {
        return nullptr;
    }
    const std::string* name = static_cast<const std::string*>(identifier);
    char* copy = static_cast<char*>(memAlloc(static_cast<uint32_t>(name->size() + 1)));
    memcpy(copy, name->c_str(), name->size() + 1);
    return copy;
}

NPObject* retainObject(NPObject* object)
{
    if (object != nullptr) {
        ++object->referenceCount;
    }
    return object;
}

void setException(NPObject*, const char* message)
{
    g_exception = QString::fromUtf8(message);
}

// One static table serves all libraries, so a library may keep the pointer. Entries not set here
// stay null.
NPBrowserFuncs* browserFunctions()
{
    static NPBrowserFuncs functions = [] {
        NPBrowserFuncs table{};
        table.size = sizeof(NPBrowserFuncs);
        table.version = NP_VERSION_MINOR;
        table.getvalue = cefPluginBrowserValue;
        table.memalloc = memAlloc;
        table.memfree = memFree;
        table.getstringidentifier = getStringIdentifier;
        table.identifierisstring = identifierIsString;
        table.utf8fromidentifier = utf8FromIdentifier;
        table.createobject = cefPluginCreateObject;
        table.retainobject = retainObject;
        table.releaseobject = cefPluginReleaseObject;
        table.invoke = cefPluginInvoke;
        table.hasmethod = cefPluginHasMethod;
        table.releasevariantvalue = cefPluginReleaseVariant;
        table.setexception = setException;
        return table;
    }();
    return &functions;
}

// "type:extension,extension:description" entries separated by ';'.
QList<CefPluginLibrary::MimeType> parseMimeDescription(const QString& text)
{
    QList<CefPluginLibrary::MimeType> types;
    for (const QString& entry : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        CefPluginLibrary::MimeType type;
        type.name = entry.section(QLatin1Char(':'), 0, 0).trimmed();
        type.extensions = entry.section(QLatin1Char(':'), 1, 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
        // Takes everything after the second colon, so "a/b:x,y:Demo: new" gives the name a/b, the
        // extensions x and y and the description "Demo: new".
        type.description = entry.section(QLatin1Char(':'), 2);
        if (!type.name.isEmpty()) {
            types << type;
        }
    }
    return types;
}

// Asks about the library itself, hence the null instance. The text is copied and not freed; a
// missing function, an error or a null text gives an empty string, so a library loads without
// these texts.
QString pluginText(NP_GetValueFunc getValue, NPPVariable variable)
{
    const char* text = nullptr;
    if (getValue == nullptr || getValue(nullptr, variable, &text) != NPERR_NO_ERROR || text == nullptr) {
        return QString();
    }
    return QString::fromUtf8(text);
}

} // namespace

CefPluginLibrary* CefPluginLibrary::open(const QString& path)
{
    // Tried once per file: a file that did not load is not tried again.
    static std::map<QString, std::unique_ptr<CefPluginLibrary>> libraries;
    auto found = libraries.find(path);
    if (found != libraries.end()) {
        return found->second.get();
    }
    std::unique_ptr<CefPluginLibrary> library(new CefPluginLibrary);
    if (!library->load(path)) {
        library.reset();
    }
    // A failed load is stored as null, which the next open of that path returns at once. Entries
    // are never removed, so the pointer handed out stays valid.
    return (libraries[path] = std::move(library)).get();
}

bool CefPluginLibrary::load(const QString& path)
{
    // Only a file of the program's own folder, named by its whole path, so
    // that neither the library search path nor the current folder decides.
    QFileInfo file(path);
    QString programFolder = QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
    // canonicalPath is the folder after links are resolved, so a link that leads out of the
    // program folder is refused, and so is a file in a subfolder.
    if (!file.isAbsolute() || !file.isFile() || file.canonicalPath() != programFolder) {
        qWarning("[browser] plug-in %s not loaded: only files of the program folder %s are", qPrintable(path),
                 qPrintable(programFolder));
        return false;
    }
    QByteArray canonical = QFile::encodeName(file.canonicalFilePath());
    void* handle = dlopen(canonical.constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        qWarning("[browser] plug-in %s not loaded: %s", canonical.constData(), dlerror());
        return false;
    }
    auto getEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(handle, "NP_GetEntryPoints"));
    auto initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(handle, "NP_Initialize"));
    auto mimeDescription = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(handle, "NP_GetMIMEDescription"));
    auto getValue = reinterpret_cast<NP_GetValueFunc>(dlsym(handle, "NP_GetValue"));
    // Set before NP_GetEntryPoints so that the library can see how large a table it is to fill.
    m_functions.size = sizeof(NPPluginFuncs);
    // The order matters: the checks stop at the first failure, so the library is initialised only
    // after it has filled its table, and the required functions are checked only after both calls
    // succeeded. NP_GetValue may be missing.
    if (getEntryPoints == nullptr || initialize == nullptr || mimeDescription == nullptr ||
        getEntryPoints(&m_functions) != NPERR_NO_ERROR || initialize(browserFunctions(), nullptr) != NPERR_NO_ERROR ||
        m_functions.newp == nullptr || m_functions.destroy == nullptr || m_functions.setwindow == nullptr ||
        m_functions.getvalue == nullptr) {
        // Never unloaded: whatever it started keeps its code.
        qWarning("[browser] plug-in %s not loaded: not a plug-in library", canonical.constData());
        return false;
    }
    m_path = file.canonicalFilePath();
    m_name = pluginText(getValue, NPPVpluginNameString);
    m_description = pluginText(getValue, NPPVpluginDescriptionString);
    m_mimeTypes = parseMimeDescription(QString::fromUtf8(mimeDescription()));
    return true;
}

bool CefPluginLibrary::serves(const QString& mimeType) const
{
    for (const MimeType& type : m_mimeTypes) {
        if (type.name.compare(mimeType, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// Clears the text as it reads it, so that it is not reported again for a later call.
QString CefPluginLibrary::takeException()
{
    QString text = g_exception;
    g_exception.clear();
    return text;
}

// Equal names give the same pointer, because insert returns the element already there, so
// identifiers can be compared by address.
NPIdentifier cefPluginIdentifier(const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    // The set's elements never move: their addresses are the identifiers.
    const std::string& interned = *identifiers().insert(name).first;
    return const_cast<std::string*>(&interned);
}

QString cefPluginIdentifierName(NPIdentifier identifier)
{
    return identifier != nullptr ? QString::fromStdString(*static_cast<const std::string*>(identifier)) : QString();
}

// Overwrites the variant without releasing what it held. The copy comes from memAlloc so that
// cefPluginReleaseVariant can free it, and the length leaves out the terminating zero: "é" has
// length 2 in 3 bytes.
void cefPluginStringVariant(const QString& text, NPVariant* variant)
{
    QByteArray utf8 = text.toUtf8();
    char* copy = static_cast<char*>(memAlloc(static_cast<uint32_t>(utf8.size() + 1)));
    memcpy(copy, utf8.constData(), static_cast<size_t>(utf8.size()) + 1);
    variant->type = NPVariantType_String;
    variant->value.stringValue.UTF8Characters = copy;
    variant->value.stringValue.UTF8Length = static_cast<uint32_t>(utf8.size());
}

void cefPluginReleaseVariant(NPVariant* variant)
{
    if (variant == nullptr) {
        return;
    }
    if (variant->type == NPVariantType_String) {
        memFree(const_cast<char*>(variant->value.stringValue.UTF8Characters));
    } else if (variant->type == NPVariantType_Object) {
        cefPluginReleaseObject(variant->value.objectValue);
    }
    // With the type reset, a second release of the same variant does nothing.
    variant->type = NPVariantType_Void;
}

// The new object starts with one reference, the caller's, to be given up through
// cefPluginReleaseObject. Class and count are set after allocate, whatever it wrote there.
NPObject* cefPluginCreateObject(NPP npp, NPClass* aClass)
{
    if (aClass == nullptr) {
        return nullptr;
    }
    NPObject* object = aClass->allocate != nullptr ? aClass->allocate(npp, aClass) : new NPObject;
    object->_class = aClass;
    object->referenceCount = 1;
    return object;
}

// Gives up one reference: from 2 to 1 the object stays, from 1 to 0 it is destroyed. The delete
// matches the plain new in cefPluginCreateObject.
void cefPluginReleaseObject(NPObject* object)
{
    if (object == nullptr || --object->referenceCount > 0) {
        return;
    }
    if (object->_class->deallocate != nullptr) {
        object->_class->deallocate(object);
    } else {
        delete object;
    }
}
