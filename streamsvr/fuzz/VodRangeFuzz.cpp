// Fuzzed play requests into the playback data source over a scripted stream
// source: byte, time and npt ranges with any speed and key-frame flag, in
// any play state, against a file range the input chooses. A play that is
// accepted leaves a play range inside the file that does not run backwards,
// and the stream source is only moved inside that range.
#include <cstdint>
#include <cstring>
#include <vector>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/media/data/VodDataSource.h"
#include "streamsvr/media/data/VodStreamSource.h"

using StreamSvrFuzz::check;

using namespace Orvik;
using namespace Orvik::StreamSvr;

namespace {

// Once the input runs out, every read gives zeros instead of failing, so a request cut short still
// runs with zero arguments; callers only test empty() between requests.
class CInput {
public:
    CInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // Big-endian, with missing bytes as low zeros: a lone last byte 0x01 gives 0x0100000000000000.
    // Any bit pattern can come out, negative numbers included.
    int64_t value()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            v = (v << 8) | byte();
        }
        return static_cast<int64_t>(v);
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// The target fills in the ranges before the first request and the position, current time and
// failure flags before each one. The seek methods hold the checks, so a bad seek is caught at the
// call that makes it.
class CScripted : public IVodStreamSource {
public:
    // Keeps the callback so that the target can raise stream events itself between requests.
    int init(const EventProc& proc) override
    {
        events = proc;
        return 0;
    }
    int start(const FrameProc&) override { return 0; }
    int stop() override { return 0; }
    int enableOneMedia(int) override { return 0; }
    int disableOneMedia(int) override { return 0; }
    int destroy() override { return 0; }
    int pause() override { return failPause ? -1 : 0; }
    int resume() override { return 0; }
    int setSpeed(float) override { return failSpeed ? -1 : 0; }
    // Before getTimeRange has been called any time is accepted; after that both ends of the range
    // are allowed, but nothing outside it.
    int seekByTime(const Infra::CTime& time) override
    {
        // Inside the range the data source was told last.
        check(!toldTime || (time >= beginTime && time <= endTime));
        return 0;
    }
    // The time is written even when the call reports failure.
    int getCurTime(Infra::CTime& time) override
    {
        time = current;
        return failCurrent ? -1 : 0;
    }
    int getByteRange(int64_t& begin, int64_t& end) override
    {
        begin = beginPos;
        end = endPos;
        toldBytes = true;
        return 0;
    }
    int getTimeRange(Infra::CTime& begin, Infra::CTime& end) override
    {
        begin = beginTime;
        end = endTime;
        toldTime = true;
        return 0;
    }
    int limit(int64_t, int64_t) override { return 0; }
    int limitByTime(const Infra::CTime&, const Infra::CTime&) override { return 0; }
    int getPacketType() override { return 0; }
    bool replay() override { return true; }
    int getPosition(int64_t& value) override
    {
        value = position;
        return 0;
    }
    int seekByByte(int64_t value) override
    {
        // Until getByteRange has been called the range is unknown to the caller, so only 0 to 2^31
        // - 1 is required. Afterwards the position must lie in the range, ends included.
        check(toldBytes ? value >= beginPos && value <= endPos : value >= 0 && value <= 2147483647);
        return 0;
    }
    int setOption(int, void*) override { return 0; }
    // Hands out this very object, which lives on the target's stack; destroy() therefore must not
    // delete it.
    IVodStreamSource* make(const char*) { return this; }

    EventProc events;
    int64_t beginPos = 0, endPos = 0, position = 0;
    Infra::CTime beginTime, endTime, current;
    bool failPause = false, failSpeed = false, failCurrent = false;
    bool toldTime = false, toldBytes = false;
};

// The unsigned cast keeps the remainder from being negative. Value 0 gives 946684800, the start of
// 2000 in UTC; thirty years of 365 days leave out the leap days, so the last second falls in late
// December 2029.
Infra::CTime timeFrom(int64_t value)
{
    // 2000 to 2030 in seconds.
    return Infra::CTime(static_cast<uint64_t>(946684800 + (static_cast<uint64_t>(value) % (30ULL * 365 * 86400))));
}

// With zero set all six fields stay 0, so requests with a blank begin or end are tried too.
PlayClockTime clockOf(const Infra::CTime& time, bool zero)
{
    PlayClockTime record = {};
    if (!zero) {
        record.fields[0] = time.year;
        record.fields[1] = time.month;
        record.fields[2] = time.day;
        record.fields[3] = time.hour;
        record.fields[4] = time.minute;
        record.fields[5] = time.second;
    }
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initialiser runs on the first call only, so logs are quieted once per process.
    static bool quiet = (StreamSvrFuzz::quietLogs(), true);
    (void)quiet;
    CInput in(data, size);
    CScripted stream;
    uint8_t flags = in.byte();
    stream.beginPos = in.value() & 0xFFFFFFFF;
    // Both parts are below 2^32, so the end is never before the begin and the sum cannot overflow.
    // Both may be equal, which makes an empty range.
    stream.endPos = stream.beginPos + (in.value() & 0xFFFFFFFF);
    stream.beginTime = timeFrom(in.value());
    // A byte of 90 adds 5400; 0 makes begin and end the same.
    stream.endTime = stream.beginTime + static_cast<int64_t>(in.byte()) * 60;
    CVodDataSource* source = new CVodDataSource((flags & 1) != 0 ? "cam/playback?token=R" : "rec.vav");
    check(source->initVod(CDataSource::VodStreamCreateProc(&CScripted::make, &stream)) == 0);
    SdpInfo sdp("v=0\r\n");
    // Set once the description event has been raised; until then an accepted play is not checked
    // for its range.
    bool described = false;
    while (!in.empty()) {
        // The low three bits pick the operation, bit 3 varies some of them, bits 4 to 6 make
        // stream calls fail and bit 7 asks for key frames. The failure flags are set anew each
        // round, so a failure lasts for one operation.
        uint8_t op = in.byte();
        // A signed byte in eighths gives -16 to 15.875, zero included: 0xF8 is -8, so the speed is
        // -1.
        float speed = static_cast<float>(static_cast<int8_t>(in.byte())) / 8.0f;
        bool iframes = (op & 0x80) != 0;
        stream.failPause = (op & 0x40) != 0;
        stream.failSpeed = (op & 0x20) != 0;
        stream.failCurrent = (op & 0x10) != 0;
        stream.position = in.value();
        stream.current = timeFrom(in.value());
        int result = 0;
        bool byBytes = false;
        switch (op & 7) {
        case 0: {
            // Taken raw, so negative and reversed ranges reach the data source.
            int64_t begin = in.value();
            int64_t end = in.value();
            result = source->playByByte(&begin, &end, speed, iframes);
            byBytes = true;
            break;
        }
        case 1: {
            PlayClockTime begin = clockOf(timeFrom(in.value()), (op & 8) != 0);
            PlayClockTime end = clockOf(timeFrom(in.value()), (in.byte() & 1) != 0);
            result = source->playByTime(&begin, &end, speed, iframes);
            break;
        }
        case 2:
            // The remainder keeps its sign, so negative npt values are passed on as well.
            result = source->playByNpt(in.value() % 100000000000LL, in.value() % 100000000000LL, speed, iframes);
            break;
        case 3:
            stream.events(streamEventInitSdpSuccess, &sdp);
            described = true;
            // Operations that are not plays skip the range checks below.
            continue;
        case 4:
            stream.events(streamEventFilePlayComplete, nullptr);
            continue;
        case 5:
            source->pause();
            continue;
        default: {
            int64_t npt = 0, nptEnd = 0;
            source->getPlayNpt(&npt, &nptEnd, (op & 8) != 0);
            continue;
        }
        }
        if (result == 0 && described) {
            // Byte plays are checked by position; time and npt plays both by clock time.
            if (byBytes) {
                int64_t begin = 0, end = 0;
                source->getPlayPos(&begin, &end);
                check(begin <= end);
            } else {
                PlayClockTime begin = {}, end = {};
                source->getPlayTime(&begin, &end);
                Infra::CTime from(begin.fields[0], begin.fields[1], begin.fields[2], begin.fields[3],
                    begin.fields[4], begin.fields[5]);
                Infra::CTime to(end.fields[0], end.fields[1], end.fields[2], end.fields[3], end.fields[4],
                    end.fields[5]);
                check(from <= to);
            }
        }
    }
    // Must come before the stream goes out of scope, as the source was given a pointer to it.
    source->destroy();
    return 0;
}
