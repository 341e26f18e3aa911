// The base player around one play port: binds the port to the cell's frame
// sink, turns the port's callbacks into listener reports, and offers pause,
// speed, sound, snapshot, local recording, digital zoom and pan, and fisheye
// e-PTZ. Subclasses supply the data.
//
// Threads: task threads call the operations; the port's decode thread calls
// the callbacks. The listener lock guards the listener and every report; the
// port lock guards attach, detach and stream input; the recorder lock guards
// the recorder against a stop while a block is being written. Order:
// (registry,) port, recorder, listener. All are re-entrant. The port's
// callbacks never take the port lock: detach waits for them under it.
// Owners detach before deleting (the callbacks reach virtual operations);
// the destructor detaches a player left attached, so no port outlives it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/Infra3/SimpleMutex.h"
#include "platform/vxplay/VxPlay.h"
#include "player/player/IPlayer.h"
#include "player/recorder/IRecorder.h"

namespace Orvik {
namespace Player {

// The view record the fisheye information block points to: the e-PTZ
// view's size, 500 by 500, and a pointer to 32 zero bytes at +24.
// On 64-bit the pointer fills +24 to +31: the "+28 is 0" of a 32-bit pointer is its upper half here.
struct FisheyeViewRecord {
    int32_t viewWidth;
    int32_t viewHeight;
    uint8_t reserved[16];
    uint8_t* parameters;
    uint8_t reserved2[8];
};
static_assert(sizeof(FisheyeViewRecord) == 40, "fisheye view record");
static_assert(offsetof(FisheyeViewRecord, parameters) == 24, "fisheye view record");

// The fisheye information block handed to the fisheye-info query: the
// library's record of the picture size and the lens circle comes first, the
// view preset and the view record follow; every other byte is 0.
#pragma pack(push, 4)
struct FisheyeInfoBlock {
    PLAY_FISHEYE_INFO info;
    int32_t reserved;
    // 1 once the fisheye-info callback reported a lens circle.
    int32_t fisheye;
    // The view preset, 23.
    int32_t preset;
    uint8_t reserved2[304];
    FisheyeViewRecord* view;
    uint8_t reserved3[28];
};
#pragma pack(pop)
static_assert(sizeof(FisheyeInfoBlock) == 372, "fisheye information block");
static_assert(offsetof(FisheyeInfoBlock, fisheye) == 24, "fisheye information block");
static_assert(offsetof(FisheyeInfoBlock, preset) == 28, "fisheye information block");
static_assert(offsetof(FisheyeInfoBlock, view) == 336, "fisheye information block");

class Player : public IPlayer {
public:
    Player();
    ~Player() override;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    void setAsyncPlay(bool async) override;
    bool isAsyncPlay() override;
    void setNetworkWaitTime(int ms) override;
    void setIndex(int index) override;
    int getIndex() override;
    void setCamera(CCamera* camera) override;
    CCamera* getCamera() override;
    void setListener(IVideoAdapter* listener) override;
    IVideoAdapter* getListener() override;
    void removeListener() override;
    void attachWindow(void* window) override;
    void detachWindow() override;
    int seekByTime(int time) override;
    int pause() override;
    int resume() override;
    int runPortCommand() override;
    void playNormal() override;
    int openAudio() override;
    int closeAudio() override;
    bool isRecording() override;
    int snapPic(const char* path) override;
    int startRecord(const char* path, int recorderType) override;
    int setRecordKey(const unsigned char* key, int length) override;
    int stopRecord() override;
    int getPlayTime() override;
    bool adjustTranslate() override;
    bool updateEdgeState() override;
    void translate(float dx, float dy) override;
    float getTranslateX() override;
    float getTranslateY() override;
    void scale(float factor) override;
    float getScale() override;
    void setMaxScale(float maxScale) override;
    void setState(PlayState state) override;
    PlayState getState() override;
    int setIdentity() override;
    void reInitView(void* window) override;
    void onViewSizeChange(int width, int height) override;
    void refreshDisplay() override;
    void clearBuffers() override;
    bool onWindowAttached(void* window) override;
    bool onWindowDetached(void* window) override;
    void setIntParam(int key, int value) override;
    int getIntParam(int key) override;
    float getPlaySpeed() override;
    int setPlaySpeed(float speed) override;
    bool hasStreamPlayed() override;
    std::string toString() override;
    void cleanScreen() override;
    void setWindowVisible(bool visible) override;
    bool setVolume(int volume) override;
    uint16_t getVolume() override;

    bool enableFishEye();
    void disableFishEye();
    bool fishEyeBegin(float x, float y);
    void fishEyeDoing(float x, float y);
    bool fishEyeEnd();
    // A copy of the fisheye information block as it stands.
    FisheyeInfoBlock getFisheyeInfo();
    // Bytes buffered in the decoder, with every decoded picture (decode thread).
    virtual void onPlaysdkBufferInfo(int bufferedBytes);

    // The port held; -1 when none.
    long getPort() const { return m_port; }

protected:
    void onPlaySdkTime(int32_t time);
    void onPlaySdkResolution(int width, int height);
    // Ends a recording: reason 0 on request or detach, 1 on a write failure.
    bool stopRecordInside(int reason);
    // The port callbacks of the base, for players that register them themselves.
    static void onDecodeInfo(long port, long reserved, PLAY_FRAME_INFO* info, void* user);
    static void onFisheyeInfo(long port, long reserved, long radius, long originX, long originY, long width,
                              long height, long reserved2, long reserved3, unsigned char fisheye, void* user);

    Infra::CSimpleMutex m_listenerLock;
    IVideoAdapter* m_listener = nullptr;
    int32_t m_index = -1;
    std::atomic<bool> m_decoderBufferEmpty{false};
    // Set on the page thread, read by plays on task threads.
    std::atomic<void*> m_window{nullptr};
    std::atomic<long> m_port{-1};
    Infra::CSimpleMutex m_portLock;
    std::atomic<PlayState> m_state{playStateStopped};
    std::atomic<bool> m_anyDataInput{false};
    int32_t m_networkWaitTime = 10000;
    std::atomic<bool> m_streamPlayed{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_windowVisible{true};

private:
    static void onStreamData(long port, const unsigned char* data, long length, long reserved1, long reserved2,
                             void* user);
    void decodeInfo(const PLAY_FRAME_INFO& info);
    void recordStreamData(const unsigned char* data, long length);
    void clearCallbacks(long port);

    std::map<int, int> m_intParams;
    CCamera* m_camera = nullptr;
    float m_maxScale = 8.0f;
    std::atomic<int32_t> m_lastTime{0};
    // Also set back by a file player's stop on the library's thread.
    std::atomic<float> m_playSpeed{1.0f};
    std::atomic<bool> m_recording{false};
    bool m_atHorizontalEdge = false;
    bool m_attached = false;
    int32_t m_lastWidth = 0;
    int32_t m_lastHeight = 0;
    bool m_asyncPlay = false;
    std::atomic<bool> m_inPortCommand{false};
    // A stop on a task thread must not delete it under a block being written.
    Infra::CSimpleMutex m_recorderLock;
    IRecorder* m_recorder = nullptr;
    bool m_fisheyeOn = false;
    float m_touchX = 0.0f;
    float m_touchY = 0.0f;
    // Written by the fisheye-info callback, read on task threads.
    std::mutex m_fisheyeLock;
    bool m_fisheyeCapable = false;
    // Made with the player, with its view record and the 32 bytes that
    // record points to; freed with it.
    uint8_t m_fisheyeParameters[32] = {};
    FisheyeViewRecord m_fisheyeView{};
    FisheyeInfoBlock m_fisheyeInfo{};
};

} // namespace Player
} // namespace Orvik
