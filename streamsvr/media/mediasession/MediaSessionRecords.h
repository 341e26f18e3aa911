// The records a media session, its sinks and sources, the transformats and
// the transport channels hand to one another: the session description, the
// per-track RTP information, the event record with its codes, and the
// observer that receives the events.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamSvr {

// Copied by value.
struct SdpInfo {
    enum { textSize = 5120 };

    // Keeps at most textSize - 1 characters; a null text gives an empty one.
    SdpInfo(const char* text = nullptr, int32_t value = 0);

    // 1 when the description came from a device, else 0.
    int32_t mediaSelection;
    char sdp[textSize];
    int32_t value;
    // Compared by the server to notice a changed description.
    int32_t changeMarker;
};

struct TrackInfo {
    int32_t channel = 0;
    int32_t trackId = -1;
    int32_t rtpTimestamp = 0;
    int32_t octetCount = 0;
    int32_t packetCount = 0;
    uint32_t ssrc = 0;
    // The data sink: packets lost since the last read (A) and in total (B).
    int32_t valueA = 0;
    int32_t valueB = 0;
    uint16_t sequence = 0;
};

// Built on the stack for each event.
struct EventParameter {
    enum { dataSize = 1024 };

    // Copies data when it is present and at most dataSize bytes; otherwise
    // an empty record and a log line.
    EventParameter(int32_t mediaIndex, const void* data, int32_t length);

    int32_t mediaIndex;
    int32_t length;
    char data[dataSize];
};

enum StreamEvent {
    streamEventInitSdpSuccess = 0,
    streamEventInitFailed = 1,
    streamEventInitSdpChange = 2,
    streamEventFilePlayComplete = 3,
    streamEventException = 4,
    streamEventReceiveRtcpBYE = 5,
    streamEventRtcpSendTrack = 6,
    streamEventRtcpRecvTrack = 7,
    streamEventEncryptConfigChange = 8,
    streamEventLostFrame = 9,
    streamEventPacketReceived = 10,
    streamEventPlayOver = 11,
    streamEventSrcReady = 12,
    streamEventInitSdpChanging = 14,
};

// Data-source events arrive through handleSdpEvent, the session's and the
// frame statistics' through handleStreamEvent; the results are ignored.
class IMediaEventObserver {
public:
    virtual ~IMediaEventObserver() = default;
    virtual int handleSdpEvent(int event, SdpInfo* info) = 0;
    virtual int handleStreamEvent(int event, EventParameter* param) = 0;
};

} // namespace StreamSvr
} // namespace Orvik
