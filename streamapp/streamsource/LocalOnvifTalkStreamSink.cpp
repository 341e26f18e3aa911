/*
 * Plays the audio a session receives from its client on an audio decoder device, decrypting it
 * first when the session's content asks for that. create settles the kind of encryption and
 * obtains the device and, if needed, a decryptor, so a sink exists only once these are in place.
 * start must succeed before put accepts a frame; put then decrypts into a copy, cuts off the
 * private frame header and plays what is left. m_lock keeps start, put and stop from using the
 * device at the same time, and stop ends the sink by deleting it.
 */
#include "streamapp/streamsource/LocalOnvifTalkStreamSink.h"

#include <cctype>
#include <cstring>

#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/RtspUrlParser.h"
#include "streamapp/streamsource/EncryptSettings.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

#define SINK_LOG(severity, format, ...) RTSP_LOG(this, "LocalOnvifTalkStreamSink", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

namespace {

void noInterrupt() {}

} // namespace

// Null content is refused first because strstr must not be given a null pointer. Each later
// failure also returns null, so the caller has a single case to test.
CLocalOnvifTalkStreamSink* CLocalOnvifTalkStreamSink::create(const char* content)
{
    const char* module = "LocalOnvifTalkStreamSink";
    if (content == nullptr) {
        RTSP_LOG(nullptr, module, Error, "create talk stream sink failed\n");
        return nullptr;
    }
    int kind = decryptNone;
    Component::TComPtr<ISvrEncryptCreater> creater;
    if (strstr(content, "&encrypt=1") != nullptr || strstr(content, "&encrypt=2") != nullptr) {
        // Content holding "&encrypt=2" alone gives decryptSecond and the class "Local.NWQEncrypt";
        // if both texts are present, "&encrypt=1" wins.
        kind = strstr(content, "&encrypt=1") != nullptr ? decryptMikey : decryptSecond;
        creater = Component::createComponentObject<ISvrEncryptCreater>(
            Component::ClassID { kind == decryptMikey ? "Local.MikeyEncrypt" : "Local.NWQEncrypt" },
            Component::emptyServerInfo);
        if (creater.get() == nullptr) {
            RTSP_LOG(nullptr, module, Error, "createComponentObject<ISvrEncryptCreater>  failed, content:%s \n",
                CRtspUrlParser::redacted(content).c_str());
            return nullptr;
        }
    }
    Component::TComPtr<Media::IAudioDec> audio =
        Component::createComponentObject<Media::IAudioDec>(Component::localClassId, Component::emptyServerInfo);
    if (audio.get() == nullptr) {
        RTSP_LOG(nullptr, module, Error, "get audio decoder device pointer failed!\n");
        return nullptr;
    }
    Media::IAudioDecDevice* device = audio->createDevice(nullptr, 0, Media::IAudioDec::InterruptProc(&noInterrupt));
    if (device == nullptr) {
        RTSP_LOG(nullptr, module, Error, "create audio decode device failed!\n");
        return nullptr;
    }
    // A null decryptor is normal for a plain stream, so it counts as a failure only when a creater
    // was obtained.
    IEncryptDecoder* decryptor = creater.get() != nullptr ? creater->newEncryptDecoder() : nullptr;
    if (creater.get() != nullptr && decryptor == nullptr) {
        // Frames that cannot be decrypted would play as noise.
        RTSP_LOG(nullptr, module, Error, "new encrypt decoder failed, content:%s \n",
            CRtspUrlParser::redacted(content).c_str());
        // No sink exists yet whose stop would give the device back, so this path has to do it.
        audio->releaseDevice(nullptr, 0);
        return nullptr;
    }
    RTSP_LOG(nullptr, module, Info, "CLocalOnvifTalkStreamSink::create, content:%s\n",
        CRtspUrlParser::redacted(content).c_str());
    return new CLocalOnvifTalkStreamSink(audio, device, content, kind, decryptor);
}

// The sink takes ownership of the decryptor and copies the content text, but the device stays a
// raw pointer that only stop releases.
CLocalOnvifTalkStreamSink::CLocalOnvifTalkStreamSink(const Component::TComPtr<Media::IAudioDec>& audio,
    Media::IAudioDecDevice* device, const char* content, int kind, IEncryptDecoder* decryptor)
    : m_audio(audio), m_device(device), m_content(content), m_kind(kind), m_decryptor(decryptor)
{
}

CLocalOnvifTalkStreamSink::~CLocalOnvifTalkStreamSink() { memset(m_key, 0, sizeof(m_key)); }

int CLocalOnvifTalkStreamSink::start(int, int, int, int)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_device == nullptr || !m_device->start()) {
        SINK_LOG(Error, "start audio dec failed\n");
        return -1;
    }
    // Set only after the device has started, since put turns frames away until then.
    m_started = true;
    return 0;
}

// Starts from a copy of the frame, so a plain stream, or a frame that is not of type 'A', passes
// through unchanged.
bool CLocalOnvifTalkStreamSink::decrypted(const StreamSvr::CMediaFrame& frame, StreamSvr::CMediaFrame& out)
{
    out = frame;
    if (frame.getType() != 'A' || !m_decryptor) {
        return true;
    }
    if (m_kind == decryptMikey) {
        if (m_keyLength == 0) {
            // Goes in as the capacity of m_key, 128 bytes, and is read back as the length of the
            // key; fewer than 16 bytes counts as no key.
            int length = keyCapacity;
            if (m_decryptor->getTek(m_content.c_str(), m_key, length) != 0 || length < 16) {
                // Without the key the frames are dropped, not played as noise.
                if (!m_keyMissLogged) {
                    SINK_LOG(Error, "no talk key for content:%s, frames dropped\n",
                        CRtspUrlParser::redacted(m_content).c_str());
                    // m_keyLength is still 0 here, so the next audio frame asks for the key again;
                    // the flag only keeps the log to one line.
                    m_keyMissLogged = true;
                }
                return false;
            }
            m_keyLength = length;
        }
        return m_decryptor->decrypt(frame, out, m_key, 1) == 0;
    }
    NWQEncryptConfig config;
    IEncryptSettings* settings = encryptSettings();
    if (settings != nullptr) {
        // Read anew for each audio frame, so changed settings apply from the next frame on, unlike
        // the key above, which is fetched once and kept.
        settings->readNWQEncrypt(config);
    }
    bool done = m_decryptor->decryptV2(frame, out, config) == 0;
    memset(&config.settings.key, 0, sizeof(config.settings.key));
    return done;
}

int CLocalOnvifTalkStreamSink::put(int mediaIndex, const StreamSvr::CMediaFrame& frame)
{
    if (!frame.valid() || frame.getBuffer() == nullptr || frame.size() == 0) {
        SINK_LOG(Error, "put invalid frame.\n");
        return -1;
    }
    SINK_LOG(Debug, "mediaIndex=%d, Type=%d(%c) \n", mediaIndex, frame.getType(),
        isprint(frame.getType()) ? frame.getType() : '?');
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_device == nullptr || !m_started) {
        SINK_LOG(Warn, "have't start talk yet, igore the frame\n");
        return -1;
    }
    // The caller's frame is const and stays as it was; decryption and header removal work on this
    // copy.
    StreamSvr::CMediaFrame copy;
    if (!decrypted(frame, copy)) {
        return -1;
    }
    // The device plays audio payloads: a private frame loses its header
    // (and the block padding a decryption leaves).
    const uint8_t* bytes = copy.getBuffer();
    int length = static_cast<int>(copy.size());
    int payload = 0;
    // With 1008 bytes, an offset of 40 and a payload of 960, the test sees 1000 <= 1008, so bytes
    // 40 to 999 are played and the last 8 are left out. When no header is found, the whole buffer
    // is played.
    int offset = StreamSvr::getVxavPayloadOffset(bytes, length, payload);
    if (offset > 0 && payload >= 0 && offset + payload <= length) {
        bytes += offset;
        length = payload;
    }
    return m_device->play(bytes, length, 1.0f) ? 0 : -1;
}

int CLocalOnvifTalkStreamSink::stop()
{
    {
        // The inner scope lets go of m_lock before the delete below, because a mutex must not be
        // destroyed while it is held.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_device != nullptr) {
            m_started = false;
            m_device->stop();
            m_audio->releaseDevice(nullptr, 0);
            m_device = nullptr;
        }
    }
    delete this;
    return 0;
}

void* defaultStreamSinkCreateProc(const char* content)
{
    // Whoever takes the void pointer has to cast it back to IStreamSink*, the exact type it had
    // before the conversion.
    return static_cast<IStreamSink*>(CLocalOnvifTalkStreamSink::create(content));
}

} // namespace StreamApp
} // namespace Orvik
