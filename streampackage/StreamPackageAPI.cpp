/*
 * Flat functions over the container writers: a type code picks a writer class, and the object
 * travels to the caller as an opaque handle that each later call turns back into the common base.
 * A writer is created, started, fed frames, stopped and destroyed, and nothing here tracks that
 * order, so the caller has to keep it. The functions taking a handle refuse a null one with
 * SG_ERR_HANDLE; no other check is made on it.
 */
#include "streampackage/StreamPackageAPI.h"

#include <new>

#include "base/Infra3/Print.h"
#include "base/Infra3/ThreadId.h"
#include "streampackage/asf/AsfPacket.h"
#include "streampackage/avi/AviPacket.h"
#include "streampackage/core/Package.h"
#include "streampackage/flv/FlvPacket.h"
#include "streampackage/mkv/MkvPacket.h"
#include "streampackage/mp4/Mp4Packet.h"
#include "streampackage/ps/PsPacket.h"
#include "streampackage/rtp/RtpPacket.h"
#include "streampackage/vav/VavPacket.h"
#include "streampackage/wav/WavPacket.h"

namespace Orvik {
namespace StreamPackage {

namespace {

// The handle was made from the concrete writer's pointer, so this cast from void* holds only while
// CPackage sits at the very start of each writer object.
CPackage* packageOf(SG_HANDLE handle)
{
    return static_cast<CPackage*>(handle);
}

} // namespace

// One row per package type that has a writer in this library.
SG_HANDLE SG_CreatePackage(int32_t type, const SG_CREATE_PARAM* param)
{
    // Types sharing a class still pass their own code on, so the writer can tell them apart. Null
    // means either a code without a row, such as 7 or 10, or a failed allocation.
    switch (type) {
    case SG_PACKAGE_MP4:
    case SG_PACKAGE_MOV:
    case SG_PACKAGE_MP4_NOSEEK:
    case SG_PACKAGE_MP4_64:
    case SG_PACKAGE_MOV_64:
        return new (std::nothrow) CMp4Packet(type, param);
    case SG_PACKAGE_VAV:
    case SG_PACKAGE_VAV2:
        return new (std::nothrow) CVavPacket(type, param);
    case SG_PACKAGE_STDPS:
    case SG_PACKAGE_VXPS:
    case SG_PACKAGE_DOZOPS:
        return new (std::nothrow) CPsPacket(type, param);
    case SG_PACKAGE_FLV:
    case SG_PACKAGE_FLV2:
        return new (std::nothrow) CFlvPacket(type, param);
    case SG_PACKAGE_RTP:
        return new (std::nothrow) CRtpPacket(type, param);
    case SG_PACKAGE_ASF:
    case SG_PACKAGE_ASF2:
        return new (std::nothrow) CAsfPacket(type, param);
    case SG_PACKAGE_AVI:
        return new (std::nothrow) CAviPacket(type, param);
    case SG_PACKAGE_MKV:
        return new (std::nothrow) CMkvPacket(type, param);
    case SG_PACKAGE_WAV:
        return new (std::nothrow) CWavPacket(type, param);
    default:
        return nullptr;
    }
}

int32_t SG_DestroyPackage(SG_HANDLE handle)
{
    if (handle == nullptr) {
        return SG_ERR_HANDLE;
    }
    // Deletes through the base pointer and calls neither Flush nor Finish, so SG_Stop has to come
    // first if the end of the container is wanted.
    delete packageOf(handle);
    return SG_OK;
}

int32_t SG_Start(SG_HANDLE handle, const SG_START_PARAM* param)
{
    if (handle == nullptr) {
        return SG_ERR_HANDLE;
    }
    CPackage* package = packageOf(handle);
    // Start runs only after Init returned 0; a failure of either reaches the caller as
    // SG_ERR_ARGUMENT, whatever the writer's own code was.
    if (package->Init() != 0 || package->Start(param, 0) != 0) {
        return SG_ERR_ARGUMENT;
    }
    return SG_OK;
}

int32_t SG_InputFrame(SG_HANDLE handle, const SG_FRAME_INFO* frame)
{
    if (handle == nullptr) {
        return SG_ERR_HANDLE;
    }
    if (frame == nullptr) {
        return SG_ERR_ARGUMENT;
    }
    // The caller must fill in size, 256 here; a zeroed record is refused before the writer reads
    // any other field.
    if (frame->size != sizeof(SG_FRAME_INFO)) {
        Infra::printError("[%s:%d] tid:%d, <StreamPackageAPI.h> not match! May cause unknown exception, Please update!\n",
                          ".\\Src\\StreamPackage", __LINE__, Infra::Detail::systemThreadId());
        return SG_ERR_ARGUMENT;
    }
    // Unlike in SG_Start and SG_Stop, the writer's own code goes back unchanged.
    return packageOf(handle)->InputFrame(frame, 0);
}

int32_t SG_Stop(SG_HANDLE handle, uint32_t)
{
    if (handle == nullptr) {
        return SG_ERR_HANDLE;
    }
    CPackage* package = packageOf(handle);
    // Flush comes before Finish, and a failed Flush leaves Finish uncalled.
    if (package->Flush(0, 0) != 0 || package->Finish() != 0) {
        return SG_ERR_ARGUMENT;
    }
    return SG_OK;
}

int32_t SG_GetOutput(SG_HANDLE handle, SG_OUTPUT_INFO* output)
{
    if (handle == nullptr) {
        return SG_ERR_HANDLE;
    }
    return packageOf(handle)->GetOutput(output);
}

int32_t SG_SetRtpParam(SG_HANDLE handle, uint32_t reserved, const SG_RTP_PARAM* param, uint32_t size)
{
    if (handle == nullptr) {
        return SG_ERR_HANDLE;
    }
    if (param == nullptr) {
        return SG_ERR_ARGUMENT;
    }
    // This test must precede the downcast below. Other writers ignore the call and still report
    // success.
    if (packageOf(handle)->Type() != SG_PACKAGE_RTP || reserved != 0) {
        return SG_OK;
    }
    if (size < 52) {
        return SG_ERR_ARGUMENT;
    }
    return static_cast<CRtpPacket*>(packageOf(handle))->SetRtpParam(*param);
}

int32_t SG_GetRtpParam(SG_HANDLE handle, uint32_t reserved, SG_RTP_PARAM* param, uint32_t* size)
{
    if (handle == nullptr) {
        return SG_ERR_HANDLE;
    }
    if (param == nullptr || size == nullptr) {
        return SG_ERR_ARGUMENT;
    }
    // Success with a size of 0 tells the caller that param was left unfilled.
    if (packageOf(handle)->Type() != SG_PACKAGE_RTP || reserved != 0) {
        *size = 0;
        return SG_OK;
    }
    if (*size < 52) {
        return SG_ERR_ARGUMENT;
    }
    static_cast<CRtpPacket*>(packageOf(handle))->GetRtpParam(*param);
    *size = 52;
    return SG_OK;
}

int32_t SG_SetEncrypt(SG_HANDLE handle, int32_t kind, const uint8_t* key, uint32_t keyLength)
{
    if (handle == nullptr) {
        return SG_ERR_HANDLE;
    }
    return packageOf(handle)->SetEncrypt(kind, key, keyLength);
}

} // namespace StreamPackage
} // namespace Orvik
