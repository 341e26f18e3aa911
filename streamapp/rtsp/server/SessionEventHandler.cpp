/*
 * Turns a session notice into a named event with JSON data and passes it to the host's event
 * manager. The client's address and user agent go into the data first, then fields that depend on
 * the notice. Open and close notices share one event name, while request notices have their own. A
 * notice that cannot be used is logged and dropped.
 */
#include "streamapp/rtsp/server/SessionEventHandler.h"

#include <cinttypes>
#include <cstdio>

#include <json/value.h>

#include "base/Component/ComPtr.h"
#include "streamapp/host/EventManager.h"
#include "streamapp/rtsp/RtspDefine.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"

namespace Orvik {
namespace StreamApp {

#define EVENT_LOG(severity, format, ...) RTSP_LOG(nullptr, "SessionEventHandler", severity, format, ##__VA_ARGS__)

void CSessionEventHandler::handleEvent(int event, const SessionInfo* info, void*)
{
    EVENT_LOG(Info, "notify Event = %d start \n", event);
    if (info == nullptr) {
        EVENT_LOG(Error, "no session information\n");
        return;
    }
    Component::TComPtr<Manager::IEventManager> manager = Component::getComponentInstance<Manager::IEventManager>(
        Component::localClassId, Component::emptyServerInfo);
    if (manager.get() == nullptr) {
        EVENT_LOG(Error, "get event manager failed\n");
        return;
    }
    Json::Value data;
    data["Device"] = info->clientAddress;
    data["UserAgent"] = info->userAgent;
    switch (event) {
    case eventOpened:
    case eventClosed:
        // The subtype indexes streamKindNames, so only 0 to 4 may pass; -1 or 5 ends here, before
        // the table is read.
        if (info->subtype < 0 || info->subtype > 4) {
            EVENT_LOG(Error, "Unrecongenized StreamType %d \n", info->subtype);
            return;
        }
        data["StreamType"] = streamKindNames[info->subtype];
        // The session's state, not the event code, picks the third argument: 2 gives 1, anything
        // else 0. The channel goes out one lower, so 1 becomes 0.
        manager->notify("RtspSessionDisconnect", info->channel - 1, info->state == 2 ? 1 : 0, 0, data);
        break;
    case eventRequest: {
        data["Url"] = info->url;
        // The longest 64-bit value, a sign and 19 digits, takes 21 bytes with its terminator.
        char handle[32];
        snprintf(handle, sizeof(handle), "%" PRId64, info->sessionHandle);
        data["SessionId"] = handle;
        data["UrlType"] = info->kind;
        data["State"] = info->method;
        if (debugPrintSelected(".\\Src\\Rtsp\\Server\\SessionEventHandle",
                               "Orvik::StreamApp::CSessionEventHandler::handleEvent")) {
            // Asked for from the console: shown whatever the print level.
            EVENT_LOG(Warn, "RtspSessionState: %s \n", data.toStyledString().c_str());
        }
        manager->notify("RtspSessionState", info->channel - 1, 4, 0, data);
        break;
    }
    default:
        EVENT_LOG(Warn, "unknown Event, igored.\n");
        break;
    }
    EVENT_LOG(Info, "notify Event = %d end \n", event);
}

} // namespace StreamApp
} // namespace Orvik
