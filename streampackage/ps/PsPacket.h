// The program-stream writers (package types 11, 17 and 18): one flavour
// object per writer turns each frame into pack header, stream map, system
// header and PES packets, handed out as one piece per frame.
#pragma once

#include <cstdint>
#include <memory>

#include "streampackage/core/Package.h"

namespace Orvik {
namespace StreamPackage {

// Bounded writer over the work buffer; a frame that would not fit is
// dropped whole.
class CPsWriter {
public:
    CPsWriter(uint8_t* data, uint32_t capacity) : m_data(data), m_capacity(capacity) {}
    uint8_t* Reserve(uint32_t n)
    {
        if (!m_ok || n > m_capacity - m_length) {
            m_ok = false;
            return nullptr;
        }
        uint8_t* at = m_data + m_length;
        m_length += n;
        return at;
    }
    bool Put(const void* data, uint32_t n);
    uint32_t Length() const { return m_length; }
    uint8_t* Data() const { return m_data; }
    bool Ok() const { return m_ok; }

private:
    uint8_t* m_data;
    uint32_t m_capacity;
    uint32_t m_length = 0;
    bool m_ok = true;
};

class IPSPackaging {
public:
    virtual ~IPSPackaging() = default;
    // Bytes written into the writer, or below 1 when nothing was.
    virtual int PackIFrame(const SG_FRAME_INFO& frame, CPsWriter& out) = 0;
    virtual int PackFrame(const SG_FRAME_INFO& frame, CPsWriter& out) = 0;
    virtual int PackAudioFrame(const SG_FRAME_INFO& frame, CPsWriter& out, int flag) = 0;
    virtual uint32_t GetAudioDuration(const SG_FRAME_INFO& frame);
};

class CPsPacket : public CPackage {
public:
    enum : uint32_t { workBufferSize = 3145728 };

    CPsPacket(int32_t type, const SG_CREATE_PARAM* param);
    ~CPsPacket() override;

    int32_t Init() override { return 0; }
    int32_t Finish() override { return 0; }
    int32_t Start(const SG_START_PARAM*, uint32_t) override { return 0; }
    int32_t InputFrameToPacket(const SG_FRAME_INFO* frame, void*) override { return InputFrame(frame, 0); }
    int32_t InputFrame(const SG_FRAME_INFO* frame, uint32_t reserved) override;
    int32_t Flush(uint32_t, uint32_t) override { return 0; }

    uint64_t OutputBytes() const { return m_outputBytes; }

private:
    std::unique_ptr<IPSPackaging> m_flavour;
    bool m_started = false;
    uint64_t m_outputBytes = 0;
    uint8_t* m_work = nullptr;
};

} // namespace StreamPackage
} // namespace Orvik
