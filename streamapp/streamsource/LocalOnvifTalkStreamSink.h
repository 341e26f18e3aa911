// The server's default stream sink for the ONVIF audio back channel: the
// client's audio frames play on the device through a decoder device of the
// host's "AudioDec" component, decrypted first when the session's URL asks
// for an encrypted stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/Component/ComPtr.h"
#include "streamapp/host/AudioDec.h"
#include "streamapp/host/SvrEncryptCreater.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamApp {

// What a session hands the frames of its back channel to.
class IStreamSink {
public:
    virtual ~IStreamSink() = default;
    // The arguments are the session's; a sink may ignore them.
    virtual int start(int first, int second, int third, int fourth) = 0;
    // 0 when the frame was taken, -1 otherwise.
    virtual int put(int mediaIndex, const StreamSvr::CMediaFrame& frame) = 0;
    virtual int reservedSlot3() { return 0; }
    virtual int reservedSlot4() { return 0; }
    virtual int reservedSlot5() { return 0; }
    // Ends the sink: the caller uses it no more (it may delete itself).
    virtual int stop() = 0;
    // 0: the sink has no SSRC of its own.
    virtual uint32_t getSsrc() { return 0; }
};

// put runs on the session's reactor thread, start and stop on the
// session's; m_lock guards the device, the started flag and the key.
class CLocalOnvifTalkStreamSink : public IStreamSink {
public:
    enum { decryptNone = 0, decryptMikey = 1, decryptSecond = 2, keyCapacity = 128 };

    // content: the session's source id; null (logged) when a component is missing.
    static CLocalOnvifTalkStreamSink* create(const char* content);

    int start(int first, int second, int third, int fourth) override;
    int put(int mediaIndex, const StreamSvr::CMediaFrame& frame) override;
    // Stops and releases the decoder device, then deletes the sink.
    int stop() override;

    int decryptKind() const { return m_kind; }

private:
    CLocalOnvifTalkStreamSink(const Component::TComPtr<Media::IAudioDec>& audio, Media::IAudioDecDevice* device,
        const char* content, int kind, IEncryptDecoder* decryptor);
    ~CLocalOnvifTalkStreamSink();
    // Under m_lock: the frame as the device plays it; false to drop it.
    bool decrypted(const StreamSvr::CMediaFrame& frame, StreamSvr::CMediaFrame& out);

    std::mutex m_lock;
    Component::TComPtr<Media::IAudioDec> m_audio;
    Media::IAudioDecDevice* m_device;
    bool m_started = false;
    const std::string m_content;
    uint8_t m_key[keyCapacity] = {};
    int32_t m_keyLength = 0;
    bool m_keyMissLogged = false;
    const int m_kind;
    std::unique_ptr<IEncryptDecoder> m_decryptor;
};

// The default stream-sink creation procedure: a CLocalOnvifTalkStreamSink
// for the source id, or null.
void* defaultStreamSinkCreateProc(const char* content);

} // namespace StreamApp
} // namespace Orvik
