// The media adapter of encrypted device sessions: agrees one traffic key per
// media with the device by MIKEY in pre-shared-key mode (the device's message
// comes in the SDP), decrypts the private video frames received and, when
// the SDP asks for it, encrypts the talk audio sent.
#pragma once

#include <cstdint>
#include <mutex>

#include "streamapp/mediaadapter/EncryptInfo.h"
#include "streamapp/rtsp/RtspInfo.h"
#include "streamsvr/protocol/mikey/Mikey.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"

namespace Orvik {
namespace StreamApp {

// What the client session hands to setParameter; the pointers stay the
// caller's.
struct AdapterParameterInfo : public StreamSvr::IMediaAdapterParameter {
    // The SETUP reply list is read.
    const RtspInfo* rtspInfo = nullptr;
    const char* sdp = nullptr;
    const EncryptInfo* encryptInfo = nullptr;
    // Not read by the adapter.
    int32_t unused[2] = { -1, -1 };
};

// setParameter runs on the session's reactor thread before frames flow; the
// send and receive paths of the transport channel call the frame operations:
// m_lock guards the slot modes and the three frames. The keys are written
// only by setParameter.
class CMikeyAdapter : public StreamSvr::IMediaAdapter {
public:
    enum { slotCount = 8, keyLength = 64 };
    enum Mode {
        modeSendPass = 0,
        modeEncrypt = 1,
        modeEncryptForced = 2,
        modeReceivePass = 3,
        modeDecrypt = 4,
        modeDecryptForced = 5,
    };

    CMikeyAdapter();
    ~CMikeyAdapter() override;
    CMikeyAdapter(const CMikeyAdapter&) = delete;
    CMikeyAdapter& operator=(const CMikeyAdapter&) = delete;

    // Takes an AdapterParameterInfo: 0 success, -1 failure, -2 when the
    // device's MIKEY message does not authenticate.
    int setParameter(StreamSvr::IMediaAdapterParameter* parameter) override;
    // 0 when the frame was the 6-byte private interleave header, 1 when a
    // frame was produced, -1 on failure.
    int inputData(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
    // 0 when the stored header was handed out, 1 a frame, -1 nothing waiting.
    int getOutput(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
    // Asks the adapter factory to delete the adapter.
    void destroy() override;

private:
    struct Slot {
        uint8_t key[keyLength];
        int32_t mode;
    };

    StreamSvr::CMikey m_mikey;
    Slot m_slots[slotCount];
    std::mutex m_lock;
    StreamSvr::CMediaFrame m_header;
    StreamSvr::CMediaFrame m_sendOutput;
    StreamSvr::CMediaFrame m_receiveOutput;
};

} // namespace StreamApp
} // namespace Orvik
