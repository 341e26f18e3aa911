// The plug-in interface between the browser and a plug-in library: the types
// both sides share. Written for this program's own browser and plug-ins; the
// names follow the usual plug-in interface so that a reader knows them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char NPBool;
typedef int16_t NPError;
typedef char* NPMIMEType;

enum {
    NPERR_NO_ERROR = 0,
    NPERR_GENERIC_ERROR = 1,
    NPERR_INVALID_INSTANCE_ERROR = 2,
    NPERR_INVALID_FUNCTABLE_ERROR = 3,
    NPERR_MODULE_LOAD_FAILED_ERROR = 4,
    NPERR_OUT_OF_MEMORY_ERROR = 5,
    NPERR_INVALID_PLUGIN_ERROR = 6,
    NPERR_INVALID_PARAM = 9,
};

// The mode of NPP_New: the plug-in is an element of a page.
enum { NP_EMBED = 1 };

// One plug-in element: pdata is the plug-in's, ndata the browser's.
typedef struct _NPP {
    void* pdata;
    void* ndata;
} NPP_t;
typedef NPP_t* NPP;

typedef struct _NPSavedData {
    int32_t len;
    void* buf;
} NPSavedData;

// Where the element is shown. window is the browser's QWidget for the
// element: plug-ins of this browser run in its process and share its Qt.
typedef struct _NPWindow {
    void* window;
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
} NPWindow;

// What NPP_GetValue and NP_GetValue answer.
typedef enum {
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginScriptableNPObject = 15,
} NPPVariable;

// What NPN_GetValue answers.
typedef enum {
    NPNVWindowNPObject = 15,
    NPNVPluginElementNPObject = 16,
} NPNVariable;

#ifdef __cplusplus
}
#endif
