// Start, message loop and end of the embedded browser engine. It runs on the
// GUI thread of the one application object, and needs that object to exist.
#pragma once

#include <vector>

#include "platform/browser/Base.h"

// The program's application object for the engine: nothing to add here.
class CefApp : public virtual CefBase {};

struct CefSettings {
    size_t size = sizeof(CefSettings);
    // Only the single-threaded loop exists: the engine refuses true.
    bool multi_threaded_message_loop = false;
    // Folder for local storage and databases; empty keeps nothing on disk.
    CefString cache_path;
    // The User-Agent of every request; empty keeps the engine's own.
    CefString user_agent;
    // Taken as given: the user agent above is the whole product name here.
    CefString product_version;
    // Sent as Accept-Language.
    CefString locale;
    // Plug-in files loaded besides the engine's own.
    std::vector<CefString> extra_plugin_paths;
    // Taken as given: this engine writes no log of its own.
    int log_severity = 0;
    // Proxies are never detected: requests go direct unless Qt is told otherwise.
    bool auto_detect_proxy_settings_enabled = false;
};

// False when the engine already runs, no application object exists, or the
// settings are not this engine's.
bool CefInitialize(const CefSettings& settings, CefRefPtr<CefApp> application);
// One pass of the engine's own work: browsers to create, scripts to run and
// browsers to close. Loading and painting run in the Qt event loop.
void CefDoMessageLoopWork();
// Closes what browsers are left and ends the engine.
void CefShutdown();
// The plug-in files given at start.
std::vector<CefString> CefExtraPluginPaths();
