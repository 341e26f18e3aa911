// A plug-in library that the engine loaded, and the browser's side of the
// plug-in interface: names, memory, script objects and values. A library is
// loaded only from the program's own folder and stays loaded for the
// process. GUI thread only.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "platform/npapi/npfunctions.h"

class CefPluginLibrary {
public:
    struct MimeType {
        QString name;
        QString description;
        QStringList extensions;
    };

    // The library of that file, loaded at the first call; null when it is
    // not an absolute path in the program folder or does not load.
    static CefPluginLibrary* open(const QString& path);

    const QString& path() const { return m_path; }
    const QString& name() const { return m_name; }
    const QString& description() const { return m_description; }
    const QList<MimeType>& mimeTypes() const { return m_mimeTypes; }
    bool serves(const QString& mimeType) const;
    const NPPluginFuncs& functions() const { return m_functions; }

    // The exception text that a script object set during the last call.
    static QString takeException();

private:
    CefPluginLibrary() = default;
    bool load(const QString& path);

    QString m_path;
    QString m_name;
    QString m_description;
    QList<MimeType> m_mimeTypes;
    NPPluginFuncs m_functions{};
};

// The browser's helpers for values that cross to a plug-in.
NPIdentifier cefPluginIdentifier(const char* name);
QString cefPluginIdentifierName(NPIdentifier identifier);
void cefPluginStringVariant(const QString& text, NPVariant* variant);
void cefPluginReleaseVariant(NPVariant* variant);
NPObject* cefPluginCreateObject(NPP npp, NPClass* aClass);
void cefPluginReleaseObject(NPObject* object);

// Implemented with the elements (PluginHost.cpp).
NPError cefPluginBrowserValue(NPP npp, NPNVariable variable, void* value);
bool cefPluginInvoke(NPP npp, NPObject* object, NPIdentifier method, const NPVariant* args, uint32_t argCount,
                     NPVariant* result);
bool cefPluginHasMethod(NPP npp, NPObject* object, NPIdentifier method);
