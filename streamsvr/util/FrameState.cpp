#include "streamsvr/util/FrameState.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/Infra3/Print.h"
#include "base/Infra3/Time.h"
#include "streamsvr/media/mediasession/MediaSessionRecords.h"
#include "streamsvr/transport/NAAMediaFrameImpl.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace Utils {

CNumberStat::CNumberStat() { reset(); }

void CNumberStat::reset()
{
    m_max = 0.0f;
    m_min = 4294967296.0f;
    m_sum = 0.0f;
    m_sumSquares = 0.0;
    m_count = 0;
}

void CNumberStat::add(float value)
{
    m_sum += value;
    m_sumSquares += static_cast<double>(value) * value;
    if (value > m_max) {
        m_max = value;
    }
    if (value < m_min) {
        m_min = value;
    }
    ++m_count;
}

float CNumberStat::getAvg() const { return m_count == 0 ? 0.0f : m_sum / static_cast<float>(m_count); }

float CNumberStat::getDev() const
{
    if (m_count == 0) {
        return 0.0f;
    }
    double average = getAvg();
    double variance = m_sumSquares / m_count - average * average;
    return static_cast<float>(std::sqrt(variance > 0.0 ? variance : 0.0));
}

} // namespace Utils

namespace StreamSvr {

namespace {

const char* const thresholdNames[] = { "prethreshold", "encthreshold", "libthreshold", "appthreshold", "capthreshold",
    "netthreshold", "totalthreshold" };

// Written at configuration time, read by every session's sender.
struct Settings {
    std::atomic<bool> enable { false };
    std::atomic<bool> fstat { false };
    std::atomic<bool> file { false };
    std::atomic<bool> warning { false };
    std::atomic<float> thresholds[7] = {};
    // Guards directory.
    std::mutex lock;
    std::string directory;

    static Settings& instance()
    {
        static Settings* settings = new Settings;
        return *settings;
    }
    std::string getDirectory()
    {
        std::lock_guard<std::mutex> guard(lock);
        return directory;
    }
};

// The rows of a report: minimum, maximum, average, deviation.
typedef float (Utils::CNumberStat::*Getter)() const;
const Getter rowGetters[] = { &Utils::CNumberStat::getMin, &Utils::CNumberStat::getMax, &Utils::CNumberStat::getAvg,
    &Utils::CNumberStat::getDev };
const char* const rowNames[] = { "Min.", "Max.", "Avg.", "Dev." };

bool isVideo(int type) { return type == 'I' || type == 'B' || type == 'P'; }

} // namespace

bool getHandleLostFrameFlag() { return CFrameState::isEnabled(); }

CFrameState::CFrameState(IMediaEventObserver* observer)
    : m_observer(observer)
    , m_lastPartialSequence(0)
    , m_frameCount(0)
    , m_partialCount(0)
{
    std::memset(m_lastSequence, 0, sizeof(m_lastSequence));
    std::memset(m_warnings, 0, sizeof(m_warnings));
}

CFrameState::~CFrameState() = default;

void CFrameState::setConfig(int kind, const char* text)
{
    Settings& settings = Settings::instance();
    switch (kind) {
    case configFstat:
        settings.fstat = text != nullptr;
        STREAMSVR_LOG(nullptr, Info, "fstatFlag:%d, fileFlag:%d(%s), warnFlag:%d", settings.fstat.load(),
            settings.file.load(), settings.getDirectory().c_str(), settings.warning.load());
        break;
    case configFile:
        if (text == nullptr) {
            return;
        }
        {
            std::lock_guard<std::mutex> guard(settings.lock);
            bool on = std::strcmp(text, "//") != 0;
            settings.file = on;
            settings.directory = on ? text : "";
        }
        STREAMSVR_LOG(nullptr, Info, "fileFlag:%d, fstat directory: %s,  ", settings.file.load(),
            settings.getDirectory().c_str());
        break;
    case configWarning: {
        if (text == nullptr) {
            return;
        }
        settings.warning = std::strcmp(text, "0|0|0|0|0|0|0") != 0;
        STREAMSVR_LOG(nullptr, Info, "fstatWarning: %s ", text);
        float values[thresholdCount] = {};
        std::sscanf(text, "%f|%f|%f|%f|%f|%f|%f", &values[0], &values[1], &values[2], &values[3], &values[4],
            &values[5], &values[6]);
        for (int i = 0; i < thresholdCount; ++i) {
            settings.thresholds[i] = values[i];
            STREAMSVR_LOG(nullptr, Info, "%s:%6.2f", thresholdNames[i], static_cast<double>(values[i]));
        }
        break;
    }
    default:
        break;
    }
}

void CFrameState::setEnable(bool on) { Settings::instance().enable = on; }

bool CFrameState::isEnabled() { return Settings::instance().enable; }

int CFrameState::updateFrameInfo(FrameStatInfo* info, int channel, int mustBeZero, CNAAMediaFrameImpl* frame)
{
    if (info == nullptr || frame == nullptr || mustBeZero != 0) {
        STREAMSVR_LOG(this, Error, "null point, frameinfo=%p, naaMediaFrame=%p, frametype=%d  ",
            static_cast<void*>(info), static_cast<void*>(frame), mustBeZero);
        return -1;
    }
    if (channel % 2 != 0) {
        return -1;
    }
    CMediaFrame* media = frame->getMediaFrame();
    info->channel = channel;
    info->sequence = media->getSequence();
    info->frameType = static_cast<uint8_t>(media->getType());
    info->pushTime = frame->getPushTime();
    for (int i = 0; i < 6; ++i) {
        info->stageTimes[i] = media->getTimestamp(i);
    }
    return 0;
}

void CFrameState::checkLostPacket(FrameStatInfo* info)
{
    if (info == nullptr) {
        STREAMSVR_LOG(this, Error, "frameInfo null point ");
        return;
    }
    int track = info->channel / 2;
    if (track < 0 || track >= trackCount) {
        STREAMSVR_LOG(this, Error, "trackid invalid = %d ", track);
        return;
    }
    int last = m_lastSequence[track];
    if (last != 0 && info->sequence != last + 1 && track <= 2) {
        unsigned long long delay = Infra::CTime::monotonicMilliseconds() - static_cast<uint64_t>(info->pushTime);
        STREAMSVR_LOG(this, Error,
            "The Event:Lost Packet Happened! Statis: last[%d] -> new[%d], trackid=%d, frametype=%c.delay=%llu(ms) ",
            last, info->sequence, track, info->frameType, delay);
        if (m_observer != nullptr) {
            static const char text[] = "lost frame";
            EventParameter param(track, text, sizeof(text) - 1);
            m_observer->handleStreamEvent(streamEventLostFrame, &param);
        }
    }
    m_lastSequence[track] = info->sequence;
    if (Settings::instance().fstat) {
        FrameStat(info);
    }
}

void CFrameState::checkSendComplete(FrameStatInfo* info, int sentBytes, int length)
{
    if (!Settings::instance().fstat) {
        return;
    }
    if (info == nullptr) {
        STREAMSVR_LOG(this, Error, "frameInfo null point ");
        return;
    }
    int track = info->channel / 2;
    if (track < 0 || track >= trackCount) {
        STREAMSVR_LOG(this, Error, "trackid invalid = %d ", track);
        return;
    }
    STREAMSVR_LOG(this, Warn,
        "The Event:Send Frame not complete Happened! Seq=%d, trackid=%d, frametype=%c, sendbyte=%d, length=%d ",
        info->sequence, track, info->frameType, sentBytes, length);
    if (isVideo(info->frameType) && info->sequence != m_lastPartialSequence) {
        m_lastPartialSequence = info->sequence;
        ++m_partialCount;
    }
}

void CFrameState::FrameStat(FrameStatInfo* info)
{
    if (info == nullptr) {
        STREAMSVR_LOG(this, Error, "frameInfo null point ");
        return;
    }
    if (!isVideo(info->frameType)) {
        return;
    }
    Settings& settings = Settings::instance();
    if (m_frameCount == 0) {
        for (Utils::CNumberStat& stat : m_stats) {
            stat.reset();
        }
        std::memset(m_warnings, 0, sizeof(m_warnings));
    }
    const int64_t* t = info->stageTimes;
    int64_t now = static_cast<int64_t>(Infra::CTime::monotonicMilliseconds());
    float values[stageCount];
    values[stagePre] = static_cast<float>(t[1] - t[0]);
    values[stageEnc] = static_cast<float>(t[2] - t[1]);
    values[stageLib] = static_cast<float>(t[3] - t[2]);
    values[stageApp] = static_cast<float>(t[4] - t[3]);
    values[stageCap] = static_cast<float>(t[5] - t[4]);
    values[stageRtp] = static_cast<float>(info->pushTime - t[5]);
    values[stageSend] = static_cast<float>(now - info->pushTime);
    values[stageNet] = static_cast<float>(now - t[5]);
    values[stageTotal] = static_cast<float>(now - t[0]);
    for (int i = 0; i < stageCount; ++i) {
        m_stats[i].add(values[i]);
    }
    if (settings.warning) {
        static const int warned[thresholdCount]
            = { stagePre, stageEnc, stageLib, stageApp, stageCap, stageNet, stageTotal };
        for (int i = 0; i < thresholdCount; ++i) {
            float threshold = settings.thresholds[i];
            if (threshold > 0.0f && threshold < values[warned[i]]) {
                ++m_warnings[i];
            }
        }
    }
    if (++m_frameCount < reportFrames) {
        return;
    }
    report();
    m_frameCount = 0;
    m_partialCount = 0;
    if (settings.file && !settings.getDirectory().empty()) {
        writeFile();
    }
}

void CFrameState::report()
{
    Settings& settings = Settings::instance();
    float th[thresholdCount];
    for (int i = 0; i < thresholdCount; ++i) {
        th[i] = settings.thresholds[i];
    }
    const Utils::CNumberStat* s = m_stats;
    auto log = [](int level, const char* text) {
        Infra::printLog(level, "Unknown", __FILE__, "FrameStat", __LINE__, "", "%s\n", text);
    };
    char line[512];
    std::string rule(82, '-');
    log(4, "Delay      pre      enc       lib        app        cap     net(rtp/send)          total ");
    std::snprintf(line, sizeof(line),
        "Thld.   %6.2f    %6.2f    %6.2f    %6.2f    %6.2f   %6.2f                 %6.2f ", th[0], th[1], th[2], th[3],
        th[4], th[5], th[6]);
    log(4, line);
    log(4, rule.c_str());
    for (int row = 0; row < 4; ++row) {
        Getter g = rowGetters[row];
        std::snprintf(line, sizeof(line),
            "%s   %6.2f    %6.2f    %6.2f    %6.2f    %6.2f   %6.2f(%6.2f/%6.2f)     %6.2f ", rowNames[row],
            (s[stagePre].*g)(), (s[stageEnc].*g)(), (s[stageLib].*g)(), (s[stageApp].*g)(), (s[stageCap].*g)(),
            (s[stageNet].*g)(), (s[stageRtp].*g)(), (s[stageSend].*g)(), (s[stageTotal].*g)());
        log(4, line);
    }
    auto percent = [s](int stage) {
        float average = s[stage].getAvg();
        return average == 0.0f ? 0.0f : s[stage].getDev() * 100.0f / average;
    };
    std::snprintf(line, sizeof(line),
        "%%      %6.2f%%   %6.2f%%   %6.2f%%   %6.2f%%   %6.2f%%  %6.2f%%(%6.2f%%/%6.2f%%)  %6.2f%%", percent(stagePre),
        percent(stageEnc), percent(stageLib), percent(stageApp), percent(stageCap), percent(stageNet),
        percent(stageRtp), percent(stageSend), percent(stageTotal));
    log(4, line);
    std::snprintf(line, sizeof(line), "Send repeatedly:%d, all framecout: %d \n, ", m_partialCount, m_frameCount);
    log(4, line);
    log(4, rule.c_str());
    log(4, "");
    if (!settings.warning) {
        return;
    }
    std::snprintf(line, sizeof(line), "%-10s %6s %6s %6s %6s %6s %6s %6s", "Warn", "pre", "enc", "lib", "app", "cap",
        "net", "total");
    log(3, line);
    log(3, rule.c_str());
    std::snprintf(line, sizeof(line), "%-10s %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f ", "Thld.", th[0], th[1], th[2],
        th[3], th[4], th[5], th[6]);
    log(3, line);
    int* w = m_warnings;
    int n = m_frameCount;
    std::snprintf(line, sizeof(line), "warn/total %d/%d %d/%d %d/%d %d/%d %d/%d %d/%d %d/%d ", w[0], n, w[1], n, w[2],
        n, w[3], n, w[4], n, w[5], n, w[6], n);
    log(3, line);
    float share[thresholdCount];
    for (int i = 0; i < thresholdCount; ++i) {
        share[i] = static_cast<float>(w[i]) * 100.0f / static_cast<float>(n);
    }
    std::snprintf(line, sizeof(line), "%-10s %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% ", "%", share[0],
        share[1], share[2], share[3], share[4], share[5], share[6]);
    log(3, line);
    log(3, rule.c_str());
    log(3, "");
}

void CFrameState::writeFile()
{
    std::string path = Settings::instance().getDirectory() + "/netStatDump_";
    char name[64];
    std::snprintf(name, sizeof(name), "%p.txt", static_cast<void*>(m_observer));
    path += name;
    if (!m_file.open(path.c_str(), Infra::fileCreate | Infra::fileKeep | Infra::fileReadWrite)) {
        STREAMSVR_LOG(this, Error, "%s:%d, open file fail!", __FILE__, __LINE__);
        return;
    }
    const Utils::CNumberStat* s = m_stats;
    std::string text = "Delay    pre     enc       lib      app         cap         net(rtp/send)       total \r\n";
    text += std::string(76, '-') + "\r\n";
    char line[512];
    for (int row = 0; row < 4; ++row) {
        Getter g = rowGetters[row];
        std::snprintf(line, sizeof(line),
            "%s     %6.2f     %6.2f     %6.2f     %6.2f     %6.2f     %6.2f(%6.2f/%6.2f)     %6.2f\r\n", rowNames[row],
            (s[stagePre].*g)(), (s[stageEnc].*g)(), (s[stageLib].*g)(), (s[stageApp].*g)(), (s[stageCap].*g)(),
            (s[stageNet].*g)(), (s[stageRtp].*g)(), (s[stageSend].*g)(), (s[stageTotal].*g)());
        text += line;
    }
    auto percent = [s](int stage) {
        float average = s[stage].getAvg();
        return average == 0.0f ? 0.0f : s[stage].getDev() * 100.0f / average;
    };
    std::snprintf(line, sizeof(line),
        "%%        %6.2f%%     %6.2f%%     %6.2f%%     %6.2f%%     %6.2f%%     %6.2f%%(%6.2f%%/%6.2f%%)     "
        "%6.2f%%\r\n",
        percent(stagePre), percent(stageEnc), percent(stageLib), percent(stageApp), percent(stageCap),
        percent(stageNet), percent(stageRtp), percent(stageSend), percent(stageTotal));
    text += line;
    m_file.write(text.data(), static_cast<int32_t>(text.size()));
    m_file.flush();
    m_file.close();
}

} // namespace StreamSvr
} // namespace Orvik
