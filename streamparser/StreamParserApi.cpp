/*
 * Turns the flat C calls into methods on analyzer objects kept in the process-wide handle table.
 * The two create paths build an analyzer, put it in the table and give back its slot number, with
 * every failure reduced to 0. Later calls go through withStream or withFile, which look the object
 * up by kind, run one lambda on it and release it again. SP_Close uses the same release to give up
 * what creation held, so an object outlives a close made during a call. The RTP calls copy records
 * field by field through one shared table of names.
 */
#include "streamparser/StreamParserApi.h"

#include <new>

#include "streamparser/core/FileAnalyzer.h"
#include "streamparser/core/HandleMgr.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPModule.h"
#include "streamparser/core/StreamAnalyzer.h"
#include "streamparser/formats/registry.h"

using namespace Orvik::StreamParser;

namespace {

// The position is the result code, so the order is part of the interface: code 0 reads "Success!",
// 10 "File read error!", 17 the last text. New texts go at the end.
const char* const errorTexts[] = {
    "Success!",
    "Invalid handle!",
    "File type no supported!",
    "Stream type no supported!",
    "Create thread failed!",
    "Close thread failed!",
    "Null parameters",
    "Index out of range",
    "File size is 0",
    "File bad formatted!",
    "File read error!",
    "File open error!",
    "Buffer inside dll is overflow!",
    "System is out of memory!",
    "list is empty",
    "IVS version is wrong!",
    "IVS object count out of range!",
    "IVS parse type is not supported!",
};

// The analyzer belongs to this function until the table takes it, so each failure before that
// deletes it here.
SP_HANDLE createStreamParser(int32_t type, int32_t bufferHint)
{
    CStreamAnalyzer* analyzer = new (std::nothrow) CStreamAnalyzer(bufferHint);
    if (analyzer == nullptr) {
        return 0;
    }
    // Done before the object has a handle, so no other thread can reach an analyzer whose type is
    // not yet set.
    if (analyzer->InitWithType(type) != SP_OK) {
        delete analyzer;
        return 0;
    }
    int32_t handle = CHandleMgr::Instance().Create(analyzer, SP_KIND_STREAM);
    if (handle < 0) {
        delete analyzer;
        return 0;
    }
    return handle;
}

// Runs the call on the handle's stream analyzer between look-up and release;
// 1 for a bad handle.
template <typename Call>
int32_t withStream(SP_HANDLE handle, Call call)
{
    CHandleMgr& table = CHandleMgr::Instance();
    // The kind asked for is what makes the unchecked static_cast below valid; the two must change
    // together.
    IGetError* object = table.Lookup(handle, SP_KIND_STREAM);
    if (object == nullptr) {
        return SP_ERR_HANDLE;
    }
    // The result is kept in a local because the release may destroy the analyzer, when the handle
    // was closed while the call ran.
    int32_t result = call(*static_cast<CStreamAnalyzer*>(object));
    table.Release(handle);
    return result;
}

// The file counterpart of withStream. Its release can be the last one, in which case
// destroyFileAnalyzer runs on the thread that made this call.
template <typename Call>
int32_t withFile(SP_HANDLE handle, Call call)
{
    CHandleMgr& table = CHandleMgr::Instance();
    IGetError* object = table.Lookup(handle, SP_KIND_FILE);
    if (object == nullptr) {
        return SP_ERR_HANDLE;
    }
    int32_t result = call(*static_cast<CFileAnalyzer*>(object));
    table.Release(handle);
    return result;
}

// A handle closed from its own index callback cannot wait for the thread it
// runs on.
void destroyFileAnalyzer(IGetError* object)
{
    CFileAnalyzer* analyzer = static_cast<CFileAnalyzer*>(object);
    if (analyzer->IsCallingThread()) {
        // Ownership passes to the analyzer itself here, and nothing may touch it from this side
        // afterwards.
        analyzer->DeleteWhenIndexed();
    } else {
        delete analyzer;
    }
}

SP_HANDLE openFile(int32_t type, const char* path, SP_INDEX_CALLBACK indexCallback, SP_FILE_INFO_CALLBACK infoCallback,
    void* user, bool range, int64_t start, int64_t length)
{
    CFileAnalyzer* analyzer = new (std::nothrow) CFileAnalyzer;
    if (analyzer == nullptr) {
        return 0;
    }
    // The handle is made before the file is opened, with the destroy function that copes with a
    // close from the index thread. Stream analyzers are registered without one.
    int32_t handle = CHandleMgr::Instance().Create(analyzer, SP_KIND_FILE, destroyFileAnalyzer);
    if (handle < 0) {
        // Nothing has been opened yet, so a plain delete is enough when the table refuses the
        // object.
        delete analyzer;
        return 0;
    }
    // The range has to be in place before Open, which is what sets the indexing going.
    if (range) {
        analyzer->SetRange(start, length);
    }
    if (analyzer->Open(type, path, indexCallback, infoCallback, user) != SP_OK) {
        // The table owns the analyzer by now, so it is released through its handle; deleting it
        // directly would leave the slot pointing at freed memory.
        CHandleMgr::Instance().Release(handle);
        return 0;
    }
    return handle;
}

// The parameter names in the order the demultiplexer is given them, with
// the record field each goes to.
struct RtpField {
    const char* name;
    // A pointer to member, so that one loop can read or write whichever field the row names.
    int32_t SP_RTP_PARAM::*field;
};

// The record's size field has no row: it is neither sent to the demultiplexer nor filled in on
// reading. Payload type comes before encode type here, the reverse of the record.
const RtpField rtpFields[] = {
    { "rtp_payload_type", &SP_RTP_PARAM::rtp_payload_type },
    { "rtp_encode_type", &SP_RTP_PARAM::rtp_encode_type },
    { "rtp_audio_sample", &SP_RTP_PARAM::rtp_audio_sample },
    { "rtp_audio_channels", &SP_RTP_PARAM::rtp_audio_channels },
    { "rtp_channel_count", &SP_RTP_PARAM::rtp_channel_count },
    { "rtp_channel_id", &SP_RTP_PARAM::rtp_channel_id },
    { "rtp_discard_flag", &SP_RTP_PARAM::rtp_discard_flag },
    { "rtp_audio_payload_type", &SP_RTP_PARAM::rtp_audio_payload_type },
    { "rtp_audio_encode_type", &SP_RTP_PARAM::rtp_audio_encode_type },
    { "rtp_deinter_lace", &SP_RTP_PARAM::rtp_deinter_lace },
    { "rtp_frame_rate", &SP_RTP_PARAM::rtp_frame_rate },
};

} // namespace

extern "C" {

SP_HANDLE SP_CreateStreamParser(int32_t bufferHint)
{
    return createStreamParser(0, bufferHint);
}

SP_HANDLE SP_CreateStreamParserByType(int32_t type, int32_t bufferHint)
{
    return createStreamParser(type, bufferHint);
}

int32_t SP_ParseData(SP_HANDLE handle, uint8_t* data, int32_t length)
{
    return withStream(handle, [&](CStreamAnalyzer& analyzer) { return analyzer.ParseData(data, length); });
}

int32_t SP_GetOneFrame(SP_HANDLE handle, SP_FRAME_INFO* frame)
{
    return withStream(handle, [&](CStreamAnalyzer& analyzer) {
        // Checked inside the call, so a bad handle is reported ahead of a null frame.
        return frame == nullptr ? int32_t(SP_ERR_ARGUMENT) : analyzer.GetOneFrame(frame);
    });
}

int32_t SP_GetRemainData(SP_HANDLE handle, uint8_t** data, int32_t* length)
{
    return withStream(handle, [&](CStreamAnalyzer& analyzer) { return analyzer.GetRemainData(data, length); });
}

int32_t SP_GetStreamType(SP_HANDLE handle, int32_t* type)
{
    if (type == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    *type = 0;
    // The type was zeroed first, so a bad handle leaves 0 in it and not a stale value.
    return withStream(handle, [&](CStreamAnalyzer& analyzer) {
        *type = analyzer.GetStreamType();
        return int32_t(SP_OK);
    });
}

int32_t SP_ParseEnd(SP_HANDLE handle)
{
    return withStream(handle, [](CStreamAnalyzer& analyzer) { return analyzer.ParseEnd(); });
}

int32_t SP_Reset(SP_HANDLE handle)
{
    return withStream(handle, [](CStreamAnalyzer& analyzer) { return analyzer.Reset(); });
}

int32_t SP_SetDecryptKey(SP_HANDLE handle, int32_t keyType, const uint8_t* key, int32_t length)
{
    return withStream(handle, [&](CStreamAnalyzer& analyzer) { return analyzer.SetKey(keyType, key, length); });
}

int32_t SP_SetRtpParam(SP_HANDLE handle, int32_t parameterSet, const SP_RTP_PARAM* param, int32_t size)
{
    if (param == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    return withStream(handle, [&](CStreamAnalyzer& analyzer) {
        // Only set 0 exists; any other is accepted and ignored, before the size is even looked at.
        if (parameterSet != 0) {
            return int32_t(SP_OK);
        }
        // A larger size passes, and only the 48 bytes known here are read.
        if (size < static_cast<int32_t>(sizeof(SP_RTP_PARAM))) {
            return int32_t(SP_ERR_ARGUMENT);
        }
        // A demultiplexer that cannot start takes no parameters; say so.
        if (analyzer.Prepare() == SP_ERR_MEMORY) {
            return int32_t(SP_ERR_MEMORY);
        }
        for (const RtpField& field : rtpFields) {
            // Going through uint32_t keeps the upper half zero: a field of -1 is handed over as
            // 4294967295, not as a negative 64-bit number.
            analyzer.SetParam(field.name, static_cast<int64_t>(static_cast<uint32_t>(param->*field.field)));
        }
        return int32_t(SP_OK);
    });
}

int32_t SP_GetRtpParam(SP_HANDLE handle, int32_t parameterSet, SP_RTP_PARAM* param, int32_t* size)
{
    if (param == nullptr || size == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    return withStream(handle, [&](CStreamAnalyzer& analyzer) {
        // Other sets succeed with size 0 and leave the record untouched, so callers must look at
        // the size as well as the result.
        if (parameterSet != 0) {
            *size = 0;
            return int32_t(SP_OK);
        }
        if (*size < static_cast<int32_t>(sizeof(SP_RTP_PARAM))) {
            return int32_t(SP_ERR_ARGUMENT);
        }
        // Only running out of memory stops the read; other results of Prepare are passed over, as
        // in SP_SetRtpParam.
        if (analyzer.Prepare() == SP_ERR_MEMORY) {
            return int32_t(SP_ERR_MEMORY);
        }
        for (const RtpField& field : rtpFields) {
            // Fresh for every read: a value the demultiplexer does not supply
            // reads as 0, not as the one before it.
            int64_t value = 0;
            analyzer.GetParam(field.name, &value);
            // Keeps the low 32 bits, which undoes the widening in SP_SetRtpParam: 4294967295 reads
            // as -1 again.
            param->*field.field = static_cast<int32_t>(value);
        }
        *size = static_cast<int32_t>(sizeof(SP_RTP_PARAM));
        return int32_t(SP_OK);
    });
}

int32_t SP_Close(SP_HANDLE handle)
{
    return CHandleMgr::Instance().Release(handle) ? SP_OK : SP_ERR_HANDLE;
}

int32_t SP_GetLastError(SP_HANDLE handle)
{
    // Asks the table directly and names no kind, so stream and file handles are both taken.
    return CHandleMgr::Instance().GetLastError(handle);
}

int32_t SP_GetErrorText(int32_t code, const char** text)
{
    if (text == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // Counted from the array, 18 now. Codes -1 and 18 both get "Unknown error!", still with
    // success. The texts are string literals, not for the caller to free.
    const int32_t known = static_cast<int32_t>(sizeof(errorTexts) / sizeof(errorTexts[0]));
    *text = code >= 0 && code < known ? errorTexts[code] : "Unknown error!";
    return SP_OK;
}

int32_t SP_GetSupportType(int32_t type, int32_t* support)
{
    if (support == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    *support = LookupSupportType(type);
    return SP_OK;
}

int32_t SP_Init(const SP_INIT_PARAM* param)
{
    // A null record leaves the loader module as it was, while a record with a null module does set
    // it.
    if (param != nullptr) {
        SetLoaderModule(param->module);
    }
    return SP_OK;
}

SP_HANDLE SP_OpenFile(int32_t type, const char* path, SP_INDEX_CALLBACK indexCallback, void* user)
{
    // With the range flag false the two -1 values are never read.
    return openFile(type, path, indexCallback, nullptr, user, false, -1, -1);
}

SP_HANDLE SP_OpenFileAuto(const char* path, SP_INDEX_CALLBACK indexCallback, void* user)
{
    return openFile(0, path, indexCallback, nullptr, user, false, -1, -1);
}

SP_HANDLE SP_OpenFileEx(int32_t type, const char* path, SP_INDEX_CALLBACK indexCallback,
    SP_FILE_INFO_CALLBACK infoCallback, void* user)
{
    return openFile(type, path, indexCallback, infoCallback, user, false, -1, -1);
}

SP_HANDLE SP_OpenFileRange(const char* path, SP_INDEX_CALLBACK indexCallback, void* user, int64_t start, int64_t length)
{
    // The type is fixed at 0, so a ranged open detects the format. The flag is true even for
    // negative values, which go to SetRange as they are.
    return openFile(0, path, indexCallback, nullptr, user, true, start, length);
}

int32_t SP_SetFileDecryptKey(SP_HANDLE handle, int32_t keyType, const uint8_t* key, int32_t length)
{
    return withFile(handle, [&](CFileAnalyzer& analyzer) { return analyzer.SetKey(keyType, key, length); });
}

int32_t SP_GetProgress(SP_HANDLE handle, int32_t* progress)
{
    return withFile(handle, [&](CFileAnalyzer& analyzer) { return analyzer.GetProgress(progress); });
}

int32_t SP_GetIndexEntry(SP_HANDLE handle, int32_t entry, SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    return withFile(handle, [&](CFileAnalyzer& analyzer) { return analyzer.GetIndexEntry(entry, index, frame); });
}

int32_t SP_GetIndexCount(SP_HANDLE handle, int32_t flags, int32_t* count)
{
    return withFile(handle, [&](CFileAnalyzer& analyzer) { return analyzer.CountByFlags(flags, count); });
}

int32_t SP_GetIndexEntries(SP_HANDLE handle, int32_t flags, SP_INDEX_INFO* indexes, SP_FRAME_INFO* frames,
    int32_t capacity, int32_t* count)
{
    // One capacity describes both arrays, so indexes and frames must be of equal length.
    return withFile(handle, [&](CFileAnalyzer& analyzer) {
        return analyzer.GetEntriesByFlags(flags, indexes, frames, capacity, count);
    });
}

int32_t SP_ReadFrameByIndex(SP_HANDLE handle, SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    return withFile(handle, [&](CFileAnalyzer& analyzer) { return analyzer.ReadFrameByIndex(index, frame); });
}

int32_t SP_Cleanup()
{
    // Closes nothing: handles still open stay in the table and need their own SP_Close.
    return SP_OK;
}

} // extern "C"
