/*
 * Supplies the base behaviour of the container writers: it keeps the caller's output function,
 * user pointer and allocation hooks, and passes finished pieces on through Output. The optional
 * calls do no work and return 0 unless a writer overrides them.
 */
#include "streampackage/core/Package.h"

#include <cstring>

#include "base/Memory/Packet.h"

namespace Orvik {
namespace StreamPackage {

namespace {

void ignoreOutput(SG_OUTPUT_INFO*, void*) {}

} // namespace

// ignoreOutput stands in for a missing function here and in SetCallback, so Output can call
// m_output unchecked.
CPackage::CPackage(int32_t type, const SG_CREATE_PARAM* param) : m_type(type), m_output(ignoreOutput)
{
    if (param != nullptr) {
        m_user = param->user;
        m_allocator.alloc = param->alloc;
        m_allocator.release = param->release;
        if (param->output != nullptr) {
            m_output = param->output;
        }
    }
}

int32_t CPackage::SetCallback(SG_OutputFunc output, void* user)
{
    m_output = output != nullptr ? output : ignoreOutput;
    m_user = user;
    return 0;
}

int32_t CPackage::InputFrameToPacket(const SG_FRAME_INFO*, void*)
{
    return 0;
}

int32_t CPackage::SetParam(const void*, uint32_t)
{
    return 0;
}

int32_t CPackage::GetParam(const void**, uint32_t*)
{
    return 0;
}

int32_t CPackage::GetOutput(SG_OUTPUT_INFO* output)
{
    if (output != nullptr) {
        output->data = nullptr;
        output->length = 0;
        output->kind = 0;
        output->offset32 = 0;
    }
    return 0;
}

int32_t CPackage::SetEncrypt(int32_t, const uint8_t*, uint32_t)
{
    return 0;
}

uint32_t CPackage::Output(const uint8_t* data, uint32_t length, uint64_t offset, uint32_t kind)
{
    SG_OUTPUT_INFO info {};
    info.size = sizeof(info);
    info.data = data;
    info.length = length;
    info.kind = kind;
    // Only the low 32 bits fit here: offset 0x100000010 gives 0x10, while info.offset keeps it
    // all.
    info.offset32 = static_cast<uint32_t>(offset);
    info.offset = offset;
    m_output(&info, m_user);
    // info is passed by pointer, so the output function can change the length returned here.
    return info.length;
}

int32_t CPackage::CopyToPacket(void* packet, const uint8_t* data, uint32_t length, const uint8_t** copy)
{
    Memory::CPacket* target = static_cast<Memory::CPacket*>(packet);
    if (target == nullptr || !target->valid()) {
        return SG_ERR_ARGUMENT;
    }
    if (target->capacity() < length || !target->resize(length)) {
        return SG_ERR_MEMORY;
    }
    // With length 0, data may be null, since it is not read.
    if (length > 0) {
        std::memcpy(target->getBuffer(), data, length);
    }
    *copy = target->getBuffer();
    return SG_OK;
}

} // namespace StreamPackage
} // namespace Orvik
