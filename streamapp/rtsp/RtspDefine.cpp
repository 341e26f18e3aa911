/*
 * Holds the constant strings that the RTSP code picks by index or by name, together with the trace
 * switch for quick multicast. The switch is the one value here that changes after start. A static
 * object registers a console command during static initialisation; that command hands its first
 * argument to the switch, which quickMulticastDebugOn then reports as on for any value but 0.
 */
#include "streamapp/rtsp/RtspDefine.h"

#include <atomic>

#include "net/NetFramework/R3Daemon.h"

namespace Orvik {
namespace StreamApp {

// Rows must stay in RtspMethod order: rtspMethodName indexes by value and does not look at the
// method column, so "SETUP" has to be row 3, the value of rtspSetup.
const RtspMethodName rtspMethodTable[rtspMethodCount] = {
    { rtspOptions, "OPTIONS" },
    { rtspDescribe, "DESCRIBE" },
    { rtspAnnounce, "ANNOUNCE" },
    { rtspSetup, "SETUP" },
    { rtspPlay, "PLAY" },
    { rtspRecord, "RECORD" },
    { rtspPause, "PAUSE" },
    { rtspTeardown, "TEARDOWN" },
    { rtspSetParameter, "SET_PARAMETER" },
    { rtspGetParameter, "GET_PARAMETER" },
    { rtspUnknown, "UNKNOWN" },
};

const char* rtspMethodName(int method)
{
    return method >= 0 && method < rtspMethodCount ? rtspMethodTable[method].name : nullptr;
}

const char* const rtspResponseMark = "RTSP/";

const char* const sectionQos = "Qos";
const char* const sectionRtsp = "RTSP";
const char* const sectionEncode = "Encode";
const char* const sectionUserGlobal = "UserGlobal";
const char* const sectionMulticast = "Multicast";
const char* const sectionRemoteChannel = "RemoteChannel";
const char* const sectionRemoteDevice = "RemoteDevice";
const char* const sectionNtp = "NTP";
const char* const rtspServerSections[6] = {
    sectionRtsp,
    sectionUserGlobal,
    sectionEncode,
    sectionMulticast,
    sectionNtp,
    sectionRemoteChannel,
};

const char* const streamKindNames[5] = { "Main", "Extra1", "Extra2", "Extra3", "Snapshot" };

const char* const httpTunnelGet = "GET";
const char* const httpTunnelPost = "POST";
const char* const httpTunnelCookie = "x-sessioncookie: ";

const char* const urlTypeNames[urlTypeCount] = { "Live", "Vod", "Unknown" };

const char* const urlExpandKeys[12] = {
    "subtype",
    "proto",
    "encrypt",
    "unicast",
    "authbasic",
    "starttime",
    "endtime",
    "token",
    "Count",
    "expire",
    "digest",
    "user",
};

namespace {

// Atomic, so the switch can be set on one thread while another reads it.
std::atomic<int> quickMulticastTrace { 0 };

// Only the first of the ten arguments is used; the rest fill out the signature the command is
// registered with.
int32_t quickMulticastDebugCommand(
    int32_t on, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
    return quickMulticastDebug(on);
}

// Load-time work of the library: the console learns its commands before any
// session exists.
struct CLoadTime {
    CLoadTime()
    {
        NetFramework::R3RegisterCommand(
            quickMulticastDebugCommand, "QuickMulticastDebug", "调试打印开关(0-关闭，非零-开启)");
    }
};
const CLoadTime loadTime;

} // namespace

int quickMulticastDebug(int on)
{
    quickMulticastTrace = on;
    return 0;
}

bool quickMulticastDebugOn() { return quickMulticastTrace != 0; }

} // namespace StreamApp
} // namespace Orvik
