// What the files of CRtspClientSessionImpl share: the session's log line,
// its clock and the constants of more than one of its roads. Private to
// those files.
#pragma once

#include <cstdint>

#include "base/Infra3/Time.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/RtspInfo.h"

#define SESSION_LOG(severity, format, ...) RTSP_LOG(this, "RtspClientSession", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {
namespace ClientSession {

inline uint64_t now() { return Infra::CTime::monotonicMilliseconds(); }

// Milliseconds since then; negative when another thread set then just now.
inline int64_t since(uint64_t then) { return static_cast<int64_t>(now() - then); }

// The message timer checks the set-up phase every tick.
constexpr int messageCheckSeconds = 10;
constexpr int maxPacketSize = 1460;
// The packet type whose tracks are RTP as well as those of packetRtp.
constexpr int packetRtpPrivate = 5;

// PLAY and RECORD ask for the whole stream from its start until the caller
// says otherwise.
inline RtspInfo initialExchange()
{
    RtspInfo info;
    info.play.range.kind = RangeInfo::npt;
    info.record.range.kind = RangeInfo::npt;
    return info;
}

inline bool isRtpPacketType(int packetType) { return packetType == 2 || packetType == packetRtpPrivate; }

} // namespace ClientSession
} // namespace StreamApp
} // namespace Orvik
