// The per-cell player the player manager and its tasks drive. Slot order
// fixed. A window handle is the frame-sink handle of the cell's video surface.
#pragma once

#include <stdint.h>

#include <string>

class CCamera;
class IVideoAdapter;

namespace Orvik {
namespace Player {

enum PlayState : int32_t {
    playStatePlaying = 0,
    playStateStopped = 1,
    playStatePaused = 2,
    playStateOpening = 3,
    playStateFailed = 4,
};

enum PlayType {
    playTypeLive = 0,
    playTypePlayback = 1,
    playTypeFile = 2,
};

// Operations refused while stopped answer 0 (or -1.0 for a float).
class IPlayer {
public:
    virtual ~IPlayer() = default;
    virtual int getPlayType() = 0;
    // True when the player reports its play result itself.
    virtual bool isAsyncResult() = 0;
    virtual void setAsyncPlay(bool async) = 0;
    virtual bool isAsyncPlay() = 0;
    virtual void setNetworkWaitTime(int ms) = 0;
    virtual void setIndex(int index) = 0;
    virtual int getIndex() = 0;
    // Takes ownership.
    virtual void setCamera(CCamera* camera) = 0;
    virtual CCamera* getCamera() = 0;
    virtual void setListener(IVideoAdapter* listener) = 0;
    virtual IVideoAdapter* getListener() = 0;
    // Waits for a report in progress; none follows.
    virtual void removeListener() = 0;
    virtual void attachWindow(void* window) = 0;
    virtual void detachWindow() = 0;
    virtual int play() = 0;
    virtual int stop() = 0;
    virtual int seekByTime(int time) = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    virtual int runPortCommand() = 0;
    virtual void playNormal() = 0;
    virtual int openAudio() = 0;
    virtual int closeAudio() = 0;
    virtual bool isRecording() = 0;
    virtual int snapPic(const char* path) = 0;
    virtual int startRecord(const char* path, int recorderType) = 0;
    virtual int setRecordKey(const unsigned char* key, int length) = 0;
    virtual int stopRecord() = 0;
    virtual int getPlayTime() = 0;
    virtual bool adjustTranslate() = 0;
    virtual bool updateEdgeState() = 0;
    virtual void translate(float dx, float dy) = 0;
    virtual float getTranslateX() = 0;
    virtual float getTranslateY() = 0;
    virtual void scale(float factor) = 0;
    virtual float getScale() = 0;
    virtual void setMaxScale(float maxScale) = 0;
    virtual void setState(PlayState state) = 0;
    virtual PlayState getState() = 0;
    virtual int setIdentity() = 0;
    virtual void reInitView(void* window) = 0;
    virtual void onViewSizeChange(int width, int height) = 0;
    virtual void refreshDisplay() = 0;
    virtual void clearBuffers() = 0;
    virtual bool onWindowAttached(void* window) = 0;
    virtual bool onWindowDetached(void* window) = 0;
    virtual void setIntParam(int key, int value) = 0;
    virtual int getIntParam(int key) = 0;
    virtual float getPlaySpeed() = 0;
    virtual int setPlaySpeed(float speed) = 0;
    virtual bool hasStreamPlayed() = 0;
    virtual std::string toString() = 0;
    virtual void cleanScreen() = 0;
    virtual void setWindowVisible(bool visible) = 0;
    virtual bool setVolume(int volume) = 0;
    virtual uint16_t getVolume() = 0;
};

} // namespace Player
} // namespace Orvik
