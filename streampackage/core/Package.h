// The abstract container writer behind the SG_* functions.
#pragma once

#include <cstdint>

#include "streampackage/StreamPackageAPI.h"
#include "streampackage/core/SGBuffer.h"

namespace Orvik {
namespace StreamPackage {

class CPackage {
public:
    CPackage(int32_t type, const SG_CREATE_PARAM* param);
    virtual ~CPackage() = default;
    CPackage(const CPackage&) = delete;
    CPackage& operator=(const CPackage&) = delete;

    virtual int32_t SetCallback(SG_OutputFunc output, void* user);
    virtual int32_t Init() = 0;
    virtual int32_t Finish() = 0;
    virtual int32_t Start(const SG_START_PARAM* param, uint32_t reserved) = 0;
    // Builds one frame into a packet of the caller (a Memory::CPacket); the
    // stream writers have it.
    virtual int32_t InputFrameToPacket(const SG_FRAME_INFO* frame, void* packet);
    virtual int32_t InputFrame(const SG_FRAME_INFO* frame, uint32_t reserved) = 0;
    virtual int32_t Flush(uint32_t reserved0, uint32_t reserved1) = 0;
    virtual int32_t SetParam(const void* param, uint32_t length);
    virtual int32_t GetParam(const void** param, uint32_t* length);
    virtual int32_t GetOutput(SG_OUTPUT_INFO* output);
    virtual int32_t SetEncrypt(int32_t kind, const uint8_t* key, uint32_t keyLength);

    int32_t Type() const { return m_type; }

protected:
    // Hands one piece to the output function; the length it reports back.
    // Kind 0 belongs at offset, kind 1 follows what came before.
    uint32_t Output(const uint8_t* data, uint32_t length, uint64_t offset, uint32_t kind = 0);
    // The bytes as the caller packet's whole content, *copy where they now
    // are; 3 without a packet, 4 when its capacity is too small (nothing
    // written: the room is checked, a write past it would overrun the
    // caller's memory).
    static int32_t CopyToPacket(void* packet, const uint8_t* data, uint32_t length, const uint8_t** copy);

    int32_t m_type;
    void* m_user = nullptr;
    SGAllocator m_allocator;
    SG_OutputFunc m_output;
};

} // namespace StreamPackage
} // namespace Orvik
