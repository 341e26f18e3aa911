// Frame statistics of one media session's sending side: how long each sent
// video frame spent in every stage from capture to the socket, frames that
// never reached the socket (sequence gaps) and frames sent only in part. A
// report of 250 video frames goes to the log and, when configured, to
// "<directory>/netStatDump_<observer>.txt".
#pragma once

#include <cstdint>

#include "base/Infra3/File.h"

namespace Orvik {
namespace Utils {

// Running minimum, maximum, average and deviation. One thread at a time.
class CNumberStat {
public:
    CNumberStat();
    virtual ~CNumberStat() = default;

    void reset();
    void add(float value);
    float getMin() const { return m_min; }
    float getMax() const { return m_max; }
    // Both 0 while nothing was added.
    float getAvg() const;
    float getDev() const;
    int getCount() const { return m_count; }

private:
    float m_max;
    float m_min;
    float m_sum;
    double m_sumSquares;
    int m_count;
};

} // namespace Utils

namespace StreamSvr {

class IMediaEventObserver;
class CNAAMediaFrameImpl;

// One frame as the statistics see it.
struct FrameStatInfo {
    int channel = 0;
    int sequence = 0;
    uint8_t frameType = 0;
    int64_t pushTime = 0;
    int64_t stageTimes[6] = {};
};

// One object per media session, fed from one sending thread. The settings
// shared by all objects are atomics, written at configuration time.
class CFrameState {
public:
    enum { reportFrames = 250, trackCount = 8 };
    enum { configFstat = 0, configFile = 1, configWarning = 2 };

    explicit CFrameState(IMediaEventObserver* observer);
    ~CFrameState();
    CFrameState(const CFrameState&) = delete;
    CFrameState& operator=(const CFrameState&) = delete;

    static void setConfig(int kind, const char* text);
    // The process-wide statistics switch; also the lost-frame switch.
    static void setEnable(bool on);
    static bool isEnabled();

    // 0, or -1 for a refused argument or an RTCP channel (odd).
    int updateFrameInfo(FrameStatInfo* info, int channel, int mustBeZero, CNAAMediaFrameImpl* frame);
    void checkLostPacket(FrameStatInfo* info);
    void checkSendComplete(FrameStatInfo* info, int sentBytes, int length);
    void FrameStat(FrameStatInfo* info);

private:
    enum { stagePre, stageEnc, stageLib, stageApp, stageCap, stageRtp, stageSend, stageNet, stageTotal, stageCount };
    // Warning counters follow the thresholds: pre, enc, lib, app, cap, net, total.
    enum { thresholdCount = 7 };

    void report();
    void writeFile();

    IMediaEventObserver* m_observer;
    int m_lastSequence[trackCount];
    int m_lastPartialSequence;
    Infra::CFile m_file;
    int m_frameCount;
    int m_partialCount;
    Utils::CNumberStat m_stats[stageCount];
    int m_warnings[thresholdCount];
};

// The lost-frame switch of the server configuration: the statistics switch.
bool getHandleLostFrameFlag();

} // namespace StreamSvr
} // namespace Orvik
