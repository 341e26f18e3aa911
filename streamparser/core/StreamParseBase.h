// The demultiplexer interfaces and the scan loop most demultiplexers share:
// a 32-bit window slides over the buffered input, a recognised start word
// lets the format read its header and check its body, every record goes to
// the frame callback, and the unfinished tail is kept for the next pass.
// A demultiplexer is driven by one thread at a time, its handle's.
#pragma once

#include <cstdint>

#include "streamparser/core/FrameInfo.h"
#include "streamparser/core/LogicData.h"

namespace Orvik {
namespace StreamParser {

class IFrameCallBack {
public:
    virtual ~IFrameCallBack() = default;
    virtual int32_t OnFrame(const SP_FRAME_INFO* frame) = 0;
};

class IGetError {
public:
    virtual ~IGetError() = default;
    virtual int32_t GetLastError() = 0;
};

class IStreamAnalzyer {
public:
    virtual ~IStreamAnalzyer() = default;
    virtual int32_t ParseData(CLogicData* input, IFrameCallBack* callback) = 0;
    virtual int32_t GetStreamType() = 0;
    virtual bool GetParam(const char* name, int64_t* value);
    virtual bool SetParam(const char* name, int64_t value);
    virtual int32_t Init();
    virtual int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback);
    virtual int32_t SetKey(int32_t type, const uint8_t* key, int32_t length);
};

class CError {
public:
    virtual ~CError() = default;
    int32_t m_code = 0;
};

class CStreamParseBase : public IStreamAnalzyer {
public:
    // The scan loop.
    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t SetKey(int32_t type, const uint8_t* key, int32_t length) override;

    virtual bool IsFrameStart(uint32_t window) = 0;
    // False: not enough bytes are buffered yet.
    virtual bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) = 0;
    // Only the record's parse_status counts.
    virtual void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) = 0;
    virtual bool IsSyncWord(uint32_t window) = 0;
    virtual void OnFrame(SP_FRAME_INFO* frame);
    virtual void OnBegin() { }
    virtual void SetFrameLength(int start, uint32_t window, int position, SP_FRAME_INFO* frame);
    virtual void OnEnd() { }
    // Finds the next sync word behind a damaged frame; false: wait for more.
    virtual bool Resync(CLogicData* input, int start, SP_FRAME_INFO* frame);

protected:
    IFrameCallBack* m_callback = nullptr;
    uint32_t m_startWord = 0;
};

} // namespace StreamParser
} // namespace Orvik
