// One play port: its set-up, the input waiting for the decoder, and the
// decode thread that splits, decrypts, decodes, times and renders frames.
// API threads call the public operations; the decode thread runs decodeLoop.
// m_mutex guards every member below it; the callback slots guard
// themselves. No lock is held while a callback or a sink runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/vxplay/CallbackSlot.h"
#include "platform/vxplay/Fisheye.h"
#include "platform/vxplay/VideoRender.h"
#include "platform/vxplay/VxPlay.h"

struct AVFrame;

namespace Orvik {
namespace VxPlay {

struct DecodeState;
class CAudioOut;
class CFileSource;

class CPlayPort {
public:
    using Clock = std::chrono::steady_clock;

    explicit CPlayPort(long number);
    CPlayPort(const CPlayPort&) = delete;
    CPlayPort& operator=(const CPlayPort&) = delete;

    // Each answers PLAY_NOERROR or the error; lastError keeps it.
    bool reserve();
    int release();
    int open(unsigned long bufferSize);
    int close();
    int setRealTime(int lagLimitMs);
    int setStreamMode(int mode);
    int setWaitThreshold(int waitMs, int maxWaitMs);
    int setMemMinimized();
    int setDecodeCallBack(PLAY_DecodeCallBack function, void* user);
    int setStreamDataCallBack(PLAY_StreamDataCallBack function, void* user);
    int setSignCheckCallBack(PLAY_SignCheckCallBack function, void* user);
    int play(PLAY_HWND window);
    int input(const unsigned char* data, unsigned long length);
    int stop();
    int pause(int paused);
    int setSpeed(float speed);
    int snapshot(const char* path);
    int refresh();
    int changeWindow(PLAY_HWND window);
    int cleanScreen(float red, float green, float blue, float alpha);
    int setLargePicture(int mode);
    int resetBuffer(int kind);
    int portCommand();
    int scale(float factor);
    int translate(float dx, float dy);
    // False for a port not reserved.
    bool view(ViewTransform& view);
    int setIdentity();
    int viewResolutionChanged(int width, int height);
    int setDecryptKey(const char* key, int length);
    // Sound on connects this port's output; off drops it (and what it holds).
    int playSound();
    int stopSound();
    int setVolume(uint16_t volume);
    int setFileTimeCallBack(PLAY_FileTimeCallBack function, void* user);
    int setFileEndCallBack(PLAY_FileEndCallBack function, void* user);
    int setFileIndexCallBack(PLAY_FileIndexCallBack function, void* user);
    int setFisheyeInfoCallBack(PLAY_FisheyeInfoCallBack function, void* user);
    int fisheyeEnable(bool on);
    int fisheyeInfo(PLAY_FISHEYE_INFO* info);
    int fisheyeEptz(const PLAY_FISHEYE_EPTZ* command);
    int openFile(const char* path);
    int closeFile();
    int fileTotalTime(long& seconds);
    int setPosition(float fraction);
    int position(float& position);
    // False for a port not reserved.
    bool volume(uint16_t& volume);

    int lastError() const { return m_lastError.load(); }
    int fail(int error);

private:
    template <typename Slot, typename Function>
    int setCallBack(Slot& slot, Function function, void* user);
    struct Block {
        std::vector<uint8_t> bytes;
        Clock::time_point arrival;
    };

    void decodeLoop(uint64_t generation);
    bool alive(uint64_t generation) const { return m_playing && m_generation == generation; }
    // Runs the requests of API threads (refresh, clean screen, resets); the lock is held on entry and exit.
    void serveRequests(std::unique_lock<std::mutex>& lock, DecodeState& state, uint64_t generation);
    void decodeFrame(DecodeState& state, uint64_t generation);
    void decodeAudio(DecodeState& state);
    // Reads the open file into the input while the port plays.
    void readLoop(uint64_t generation);
    // At the file's end: the pictures the decoder holds, then the file-end callback.
    void finishFile(DecodeState& state, uint64_t generation);
    // False when the port stopped meanwhile.
    bool present(DecodeState& state, AVFrame* frame, uint64_t generation);
    enum class Due { show, drop, stopped };
    // Playback timing: waits for the picture's time. A picture of a packet
    // sent before the last seek (seeks: the count it was sent under) is dropped.
    Due waitForTime(std::unique_lock<std::mutex>& lock, DecodeState& state, int64_t stamp, uint64_t seeks,
                    uint64_t generation);
    void renderToSink(DecodeState& state, const AVFrame* frame, PLAY_HWND window, const ViewTransform& view);
    void paintColour(PLAY_HWND window, const uint8_t colour[4]);
    int stopLocked(std::unique_lock<std::mutex>& lock);
    // The stream position in ms at a moment, by the timing anchor.
    double positionAt(Clock::time_point moment) const;

    const long m_number;
    std::atomic<int> m_lastError{PLAY_NOERROR};
    CCallbackSlot<PLAY_DecodeCallBack> m_decodeInfo;
    CCallbackSlot<PLAY_StreamDataCallBack> m_streamData;
    CCallbackSlot<PLAY_SignCheckCallBack> m_signCheck;
    CCallbackSlot<PLAY_FisheyeInfoCallBack> m_fisheyeInfo;
    CCallbackSlot<PLAY_FileTimeCallBack> m_fileTime;
    CCallbackSlot<PLAY_FileEndCallBack> m_fileEnd;
    CCallbackSlot<PLAY_FileIndexCallBack> m_fileIndex;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_reserved = false;
    bool m_open = false;
    bool m_playing = false;
    bool m_paused = false;
    bool m_memMinimized = false;
    int m_mode = PLAY_STREAM_LIVE;
    int m_lagLimitMs = 2000;
    int m_waitMs = 0;
    int m_maxWaitMs = 0;
    int m_largePicture = 0;
    unsigned long m_bufferSize = 0;
    PLAY_HWND m_window = nullptr;
    ViewTransform m_view;
    std::string m_key;
    float m_speed = 1.0f;
    uint16_t m_volume = 0xFFFF;
    // The lens circle found in the pictures, and the e-PTZ view while on.
    bool m_fisheyeFound = false;
    bool m_fisheyeOn = false;
    FisheyeCircle m_circle;
    FisheyeView m_fisheyeView;
    // The open file; used by the reader thread while the port plays.
    std::unique_ptr<CFileSource> m_source;
    std::thread m_reader;
    bool m_fileRead = false;      // the reader reached the end of the file
    bool m_fileFinished = false;  // file-end was reported
    bool m_fileAnnounced = false; // file-time and file-index were reported
    double m_seekRequest = -1.0;  // a fraction for the reader, or -1
    bool m_restamp = false;       // the decode thread takes m_restampMs as the next frame's time
    int64_t m_restampMs = 0;
    uint64_t m_seeks = 0;         // seeks the reader made; what was decoded before the last is dropped
    int64_t m_playedMs = 0;       // the last picture's stream time
    // Set while the port's sound is on.
    std::shared_ptr<CAudioOut> m_audio;
    std::deque<Block> m_input;
    size_t m_inputBytes = 0;
    // Bytes of the block the decode thread took that are not split yet.
    size_t m_pendingBytes = 0;
    uint64_t m_generation = 0;
    std::thread m_thread;
    // Requests to the decode thread.
    bool m_refreshRequest = false;
    bool m_cleanRequest = false;
    uint8_t m_cleanColour[4] = {};
    int m_resetRequests = 0; // bit n: reset kind n
    // Playback timing: the stream time m_anchorStamp was (or is) at m_anchorWall.
    bool m_anchored = false;
    Clock::time_point m_anchorWall;
    double m_anchorStamp = 0.0;
    Clock::time_point m_pausedAt;
    // The last picture decoded, for snapshot and refresh.
    AVFrame* m_lastFrame = nullptr;
};

} // namespace VxPlay
} // namespace Orvik
