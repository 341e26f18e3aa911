/*
 * Carries a talk both ways. startTalk builds the encoder and packer, asks the subclass for a
 * session through getStream and opens a playback port, which inputData feeds with received audio.
 * The capture is opened separately by openAudioRecord; onAudioRecord then encodes, packs and sends
 * each block within the encoder's one buffer. m_playbackPort, -1 when there is none, and
 * m_capturing tell what is still open.
 */
#include "player/talk/Talker.h"

#include <cstdio>

#include "platform/vxplay/VxPlay.h"
#include "player/PlayerLog.h"
#include "player/talk/AudioEncoderManager.h"
#include "player/talk/AudioPacker.h"
#include "window/videowindowmanager/ITalkerListener.h"

namespace Orvik {
namespace Player {

namespace {

const char* const logTag = "Talker";
// What the playback port may hold of the device's audio.
const unsigned long playBufferSize = 921600;
// Samples per captured block.
const int captureBlock = 1024;

} // namespace

Talker::Talker() = default;

Talker::~Talker()
{
    // The RTSP talker closes its capture before its session; any talker may have one open.
    closeOpenCapture();
    if (m_encoder) {
        m_encoder->close();
        m_encoder.reset();
    }
    if (m_playbackPort != -1) {
        PLAY_StopSound();
        PLAYER_LOG(logTag, "stopSound OK\n");
    }
}

// Deletes the former info, which onAudioRecord reads on the capture thread, so change it only
// while no capture is open.
void Talker::setTalkInfo(TalkInfo* info) { m_talkInfo.reset(info); }

void Talker::setListener(ITalkerListener* listener) { m_listener = listener; }

int Talker::startTalk(int timeLimitMs)
{
    PLAYER_LOG(logTag, "startTalk 1\n");
    if (!m_talkInfo) {
        PLAYER_LOG(logTag, "startTalk without talk info\n");
        return 0;
    }
    const TalkInfo& info = *m_talkInfo;
    // The encoder and packer are in place before the stream: its play answer
    // may open the capture, whose thread encodes at once. Without an encoder
    // the session is still asked for, and closed again below.
    if (m_encoder) {
        m_encoder->close();
    }
    m_encoder.reset(CAudioEncoderManager::getAudioEncoder(info.encodeType, info.sampleRate, info.sampleDepth));
    // A packer from an earlier start is kept, with its frame number and running time. Its form
    // comes from the packType of that start, while onAudioRecord picks the header room from the
    // current packType, so the two must agree.
    if (m_encoder && !m_packer) {
        if (info.packType == 0) {
            m_packer.reset(new VXAVAudioPacker);
        } else {
            m_packer.reset(new OldPacker);
        }
    }
    if (getStream(timeLimitMs) != 1) {
        return 0;
    }
    char text[128];
    snprintf(text, sizeof(text), "PLAY_OpenAudioRecord sd = %d, sr=%d,type=%d", info.sampleDepth, info.sampleRate,
             info.encodeType);
    PLAYER_LOG(logTag, "talk info: %s\n", text);
    if (!m_encoder) {
        PLAYER_LOG(logTag, "openAudioRecord 2\n");
        closeStream(timeLimitMs);
        return 0;
    }
    if (!openAudioPlay()) {
        PLAYER_LOG(logTag, "startTalk 2\n");
        closeStream(timeLimitMs);
        return 0;
    }
    m_talking = true;
    PLAYER_LOG(logTag, "startTalk OK\n");
    return 1;
}

bool Talker::openAudioPlay()
{
    // Each failure undoes the steps before it in reverse order. The port is published only at the
    // end, so inputData drops audio that arrives during the setup.
    long port = -1;
    if (PLAY_GetFreePort(&port) == 0) {
        PLAYER_LOG(logTag, "PLAY_GetFreePort failed\n");
        return false;
    }
    if (PLAY_OpenStream(port, nullptr, 0, playBufferSize) == 0) {
        PLAYER_LOG(logTag, "openAudioPlay 1\n");
        PLAY_ReleasePort(port);
        return false;
    }
    if (PLAY_Play(port, nullptr) == 0) {
        PLAYER_LOG(logTag, "openAudioPlay 2\n");
        PLAY_CloseStream(port);
        PLAY_ReleasePort(port);
        return false;
    }
    if (PLAY_PlaySound(port) == 0) {
        PLAYER_LOG(logTag, "openAudioPlay 3\n");
        PLAY_Stop(port);
        PLAY_CloseStream(port);
        PLAY_ReleasePort(port);
        return false;
    }
    m_playbackPort = port;
    return true;
}

void Talker::closeAudioPlay()
{
    // Taking the port out first makes inputData and playSound see -1 from now on, and a second
    // call finds nothing to close.
    const long port = m_playbackPort.exchange(-1);
    if (port == -1) {
        return;
    }
    PLAY_StopSound();
    PLAY_Stop(port);
    PLAYER_LOG(logTag, "PLAY_Stop OK\n");
    PLAY_CloseStream(port);
    PLAYER_LOG(logTag, "PLAY_CloseStream OK\n");
    PLAY_ReleasePort(port);
    PLAYER_LOG(logTag, "PLAY_ReleasePort OK\n");
}

int Talker::stopTalk(int timeLimitMs)
{
    // True only after a startTalk that reached its end; otherwise nothing is closed here.
    if (!m_talking) {
        return 0;
    }
    // A block in flight on the capture thread may be sending: the capture
    // goes first, then the session it sends on, then the port the session
    // feeds.
    closeAudioRecord();
    const int result = closeStream(timeLimitMs);
    closeAudioPlay();
    m_talking = false;
    return result;
}

int Talker::playSound()
{
    const long port = m_playbackPort;
    if (port == -1) {
        return 0;
    }
    const int result = PLAY_PlaySound(port);
    PLAYER_LOG(logTag, "playSound OK\n");
    return result;
}

int Talker::stopSound()
{
    if (m_playbackPort == -1) {
        return 0;
    }
    const int result = PLAY_StopSound();
    PLAYER_LOG(logTag, "stopSound OK\n");
    return result;
}

int Talker::openAudioRecord()
{
    PLAYER_LOG(logTag, "openAudioRecord 1\n");
    const int bits = m_talkInfo ? m_talkInfo->sampleDepth : 0;
    const int rate = m_talkInfo ? m_talkInfo->sampleRate : 0;
    // 1024 samples last 128 ms at 8000 Hz and take 2048 bytes at 16 bits. The callback is given
    // this talker, so the capture must be closed before the talker is destroyed.
    if (PLAY_OpenAudioCapture(&Talker::onAudioRecord, bits, rate, captureBlock, 0, this) == 0) {
        PLAYER_LOG(logTag, "openAudioRecord failed!\n");
    } else {
        m_capturing = true;
    }
    return 1;
}

int Talker::closeAudioRecord()
{
    PLAY_CloseAudioCapture();
    m_capturing = false;
    PLAYER_LOG(logTag, "PLAY_CloseAudioRecord OK\n");
    return 1;
}

void Talker::closeOpenCapture()
{
    // PLAY_CloseAudioCapture names no capture, so it is called here only if this talker has opened
    // one.
    if (m_capturing) {
        closeAudioRecord();
    }
}

int Talker::inputData(const unsigned char* bytes, int, int length)
{
    const long port = m_playbackPort;
    // A negative length would become a huge unsigned one in the cast below.
    if (port == -1 || bytes == nullptr || length <= 0) {
        return 0;
    }
    return PLAY_InputData(port, bytes, static_cast<unsigned long>(length)) != 0 ? 1 : 0;
}

void Talker::onAudioRecord(const char* bytes, unsigned long length, void* user)
{
    auto* talker = static_cast<Talker*>(user);
    if (talker == nullptr || !talker->m_encoder || !talker->m_packer || !talker->m_talkInfo) {
        return;
    }
    const TalkInfo& info = *talker->m_talkInfo;
    // Must match the packer, which writes its header into exactly this room.
    const int headerRoom = info.packType == 0 ? VXAVAudioPacker::kHeaderRoom : OldPacker::kHeaderRoom;
    unsigned char* buffer = nullptr;
    int coded = 0;
    // buffer is set to the start of the encoder's memory, header room included, so pack can write
    // around the coded bytes. A 2048-byte block in A-law gives 1024 coded bytes and, with VXAV, a
    // packet of 1060.
    if (talker->m_encoder->encode(reinterpret_cast<const unsigned char*>(bytes), static_cast<int>(length), &buffer,
                                  headerRoom, &coded) != 0) {
        return;
    }
    const int packet =
        talker->m_packer->pack(buffer, coded, info.encodeType, info.sampleRate, info.sampleDepth, 0);
    // The RTSP talker drops the packet while its session is not playing. The next block overwrites
    // the buffer.
    talker->sendData(buffer, 0, packet);
}

} // namespace Player
} // namespace Orvik
