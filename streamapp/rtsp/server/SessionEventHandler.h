// Session events of the RTSP server (opened, closed, request notices) as
// events of the host's "EventManager": the default session event procedure.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamApp {

// A session's description for events, the message procedure and the dump.
struct SessionInfo {
    char clientAddress[32];
    int32_t channel;
    int32_t subtype;
    int32_t state;
    int64_t sessionHandle;
    char userAgent[1024];
    // "talk", "live" or "vod".
    char kind[24];
    char url[256];
    char method[24];
};

// Keeps no state; any thread, several sessions at once.
class CSessionEventHandler {
public:
    enum { eventOpened = 1, eventClosed = 2, eventRequest = 3 };

    static void handleEvent(int event, const SessionInfo* info, void* unused);
};

} // namespace StreamApp
} // namespace Orvik
