// The function tables that the browser and a plug-in library hand each
// other, and the library's entry points.
#pragma once

#include "platform/npapi/npruntime.h"

#ifdef __cplusplus
extern "C" {
#endif

// What the browser offers a plug-in. Every call is made on the browser's
// GUI thread.
typedef struct _NPBrowserFuncs {
    uint16_t size;
    uint16_t version;
    NPError (*getvalue)(NPP instance, NPNVariable variable, void* value);
    void* (*memalloc)(uint32_t size);
    void (*memfree)(void* ptr);
    NPIdentifier (*getstringidentifier)(const char* name);
    bool (*identifierisstring)(NPIdentifier identifier);
    // Allocated with memalloc: the caller frees it.
    char* (*utf8fromidentifier)(NPIdentifier identifier);
    NPObject* (*createobject)(NPP npp, NPClass* aClass);
    NPObject* (*retainobject)(NPObject* npobj);
    void (*releaseobject)(NPObject* npobj);
    bool (*invoke)(NPP npp, NPObject* npobj, NPIdentifier methodName, const NPVariant* args, uint32_t argCount,
                   NPVariant* result);
    bool (*hasmethod)(NPP npp, NPObject* npobj, NPIdentifier methodName);
    void (*releasevariantvalue)(NPVariant* variant);
    // The text of the script error that the failing call raises.
    void (*setexception)(NPObject* npobj, const char* message);
} NPBrowserFuncs;

// What a plug-in library offers the browser for its elements.
typedef struct _NPPluginFuncs {
    uint16_t size;
    uint16_t version;
    NPError (*newp)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[], char* argv[],
                    NPSavedData* saved);
    NPError (*destroy)(NPP instance, NPSavedData** save);
    NPError (*setwindow)(NPP instance, NPWindow* window);
    NPError (*getvalue)(NPP instance, NPPVariable variable, void* value);
} NPPluginFuncs;

enum { NP_VERSION_MINOR = 27 };

typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs* pluginFuncs);
typedef NPError (*NP_InitializeFunc)(NPBrowserFuncs* browserFuncs, NPPluginFuncs* pluginFuncs);
typedef NPError (*NP_ShutdownFunc)(void);
// "type:extension,extension:description" entries separated by ';'.
typedef const char* (*NP_GetMIMEDescriptionFunc)(void);
// Answers the library's name or description before any element exists.
typedef NPError (*NP_GetValueFunc)(void* future, NPPVariable variable, void* value);

#ifdef __cplusplus
}
#endif
