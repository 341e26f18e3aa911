// Two-way audio with one device: the talker captures the microphone,
// codes and packs each block and sends it up the talk session, and plays
// the device's audio. Results 1 success, 0 failure. Slot order fixed.
#pragma once

class ITalkerListener;

namespace Orvik {
namespace Player {

struct TalkInfo;

class ITalker {
public:
    virtual ~ITalker() = default;
    // Ownership passes to the talker.
    virtual void setTalkInfo(TalkInfo* info) = 0;
    virtual void setListener(ITalkerListener* listener) = 0;
    virtual int startTalk(int timeLimitMs) = 0;
    virtual int stopTalk(int timeLimitMs) = 0;
    virtual int playSound() = 0;
    virtual int stopSound() = 0;
    virtual int openAudioRecord() = 0;
    virtual int closeAudioRecord() = 0;
    virtual int talkPressDown() = 0;
    virtual int talkPopUp() = 0;
    virtual void markActive() = 0;
    virtual void markInactive() = 0;
    virtual int getStream(int timeLimitMs) = 0;
    virtual int closeStream(int timeLimitMs) = 0;
    // The device's audio into the playback port.
    virtual int inputData(const unsigned char* bytes, int reserved, int length) = 0;
    // One packet up the talk session.
    virtual int sendData(const unsigned char* bytes, int reserved, int length) = 0;
    virtual TalkInfo* getTalkInfo() = 0;
};

} // namespace Player
} // namespace Orvik
