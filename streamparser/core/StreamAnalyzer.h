// The object behind a stream handle: takes the caller's pieces, recognises
// their format, creates the demultiplexer for it and queues a copy of every
// frame record until the caller takes it. Records queued by one piece are
// dropped by the next, as their pointers name that piece. No locks: one
// thread at a time drives it, the handle's caller.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "streamparser/core/LogicData.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/core/StreamTypeDetector.h"

namespace Orvik {
namespace StreamParser {

class CStreamAnalyzer : public IFrameCallBack, public IGetError {
public:
    // Bytes of an unrecognised format kept at most, past which all but the
    // last four are dropped.
    enum { detectRetention = 0x100000 };

    explicit CStreamAnalyzer(int32_t bufferHint);
    ~CStreamAnalyzer() override;
    CStreamAnalyzer(const CStreamAnalyzer&) = delete;
    CStreamAnalyzer& operator=(const CStreamAnalyzer&) = delete;

    int32_t OnFrame(const SP_FRAME_INFO* frame) override;
    virtual int32_t SetKey(int32_t type, const uint8_t* key, int32_t length);
    int32_t GetLastError() override;

    int32_t Init();
    int32_t InitWithType(int32_t type);
    int32_t ParseData(uint8_t* data, int32_t length);
    int32_t GetOneFrame(SP_FRAME_INFO* frame);
    int32_t GetRemainData(uint8_t** data, int32_t* length);
    int32_t GetStreamType() const { return m_streamType; }
    int32_t ParseEnd();
    int32_t Reset();
    // Creates the demultiplexer when not yet done: 0, or the code recorded
    // (15 while the format is unknown, 13 when the demultiplexer failed to
    // initialise).
    int32_t Prepare();
    bool SetParam(const char* name, int64_t value);
    bool GetParam(const char* name, int64_t* value);

protected:
    // The demultiplexer of a recognised type; the registry's by default.
    virtual IStreamAnalzyer* NewDemux(int32_t type);

private:
    int32_t detectAndCreate();
    int32_t record(int32_t code);

    int32_t m_bufferHint;
    bool m_ready = false;
    CError m_error;
    CLogicData m_input;
    CLogicData m_detectInput;
    std::unique_ptr<IStreamAnalzyer> m_demux;
    std::deque<SP_FRAME_INFO> m_frames;
    int32_t m_streamType = 0;
    int32_t m_keyType = 0;
    CSPByteArray m_key;
    CStreamTypeDetector m_detector;
};

} // namespace StreamParser
} // namespace Orvik
