// The constant name tables the RTSP library shares between its client and
// its device-side server: method names by value, configuration sections,
// stream kinds, the markers of RTSP carried over HTTP and the URL names.
// Built at load time and never changed; any thread may read them.
#pragma once

#include <cstddef>

namespace Orvik {
namespace StreamApp {

enum RtspMethod {
    rtspOptions = 0,
    rtspDescribe,
    rtspAnnounce,
    rtspSetup,
    rtspPlay,
    rtspRecord,
    rtspPause,
    rtspTeardown,
    rtspSetParameter,
    rtspGetParameter,
    rtspUnknown,
    rtspMethodCount
};

struct RtspMethodName {
    RtspMethod method;
    const char* name;
};

// Indexed by RtspMethod; the last entry is "UNKNOWN".
extern const RtspMethodName rtspMethodTable[rtspMethodCount];
// The name of a value 0 .. rtspUnknown, null for any other.
const char* rtspMethodName(int method);

// What a received message starts with: the request names, then the mark of
// a response at index rtspUnknown.
extern const char* const rtspResponseMark;

// Configuration sections the server library reads.
extern const char* const sectionQos;
extern const char* const sectionRtsp;
extern const char* const sectionEncode;
extern const char* const sectionUserGlobal;
extern const char* const sectionMulticast;
extern const char* const sectionRemoteChannel;
extern const char* const sectionRemoteDevice;
extern const char* const sectionNtp;
// The sections the RTSP server follows, in the order it reads them.
extern const char* const rtspServerSections[6];

extern const char* const streamKindNames[5];

// RTSP carried over HTTP: the two request methods and the cookie header
// (with its trailing blank) that ties them together.
extern const char* const httpTunnelGet;
extern const char* const httpTunnelPost;
extern const char* const httpTunnelCookie;

enum RtspUrlType { urlLive = 0, urlVod, urlUnknown, urlTypeCount };
extern const char* const urlTypeNames[urlTypeCount];

// The keys a URL may carry after its path, in the order the URL parser
// tries them.
extern const char* const urlExpandKeys[12];

// The trace switch of the quick multicast sender, which its console
// command "QuickMulticastDebug" sets (0 off, anything else on); the command
// is registered with the reactor's console at load time.
int quickMulticastDebug(int on);
bool quickMulticastDebugOn();

} // namespace StreamApp
} // namespace Orvik
