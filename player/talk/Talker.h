// What both talkers share: the encoder and packer of the talk, the
// microphone capture and the playback port of the device's audio.
//
// Threads: start, stop and the sound and capture operations run on the
// owner's thread; onAudioRecord on the capture thread; inputData on the
// stream client's reactor threads. No lock: the stop closes the capture
// (waiting for a block in flight) before the session, and the session
// (waiting for its callbacks) before the playback port.
#pragma once

#include <atomic>
#include <memory>

#include "player/talk/IAudioEncoder.h"
#include "player/talk/IAudioPacker.h"
#include "player/talk/ITalker.h"
#include "player/talk/TalkInfo.h"

namespace Orvik {
namespace Player {

class Talker : public ITalker {
public:
    ~Talker() override;

    void setTalkInfo(TalkInfo* info) override;
    void setListener(ITalkerListener* listener) override;
    int startTalk(int timeLimitMs) override;
    int stopTalk(int timeLimitMs) override;
    int playSound() override;
    int stopSound() override;
    int openAudioRecord() override;
    int closeAudioRecord() override;
    void markActive() override { m_active = true; }
    void markInactive() override { m_active = false; }
    int inputData(const unsigned char* bytes, int reserved, int length) override;
    TalkInfo* getTalkInfo() override { return m_talkInfo.get(); }

    // One captured block of 16-bit PCM; user is the talker.
    static void onAudioRecord(const char* bytes, unsigned long length, void* user);

protected:
    Talker();
    // Closes a capture this talker still has open: it calls into the talker.
    void closeOpenCapture();
    IAudioPacker* packer() const { return m_packer.get(); }

    ITalkerListener* m_listener = nullptr;

private:
    bool openAudioPlay();
    void closeAudioPlay();

    std::unique_ptr<IAudioEncoder> m_encoder;
    std::unique_ptr<IAudioPacker> m_packer;
    bool m_active = false;
    std::unique_ptr<TalkInfo> m_talkInfo;
    std::atomic<long> m_playbackPort{-1};
    bool m_talking = false;
    std::atomic<bool> m_capturing{false};
};

} // namespace Player
} // namespace Orvik
