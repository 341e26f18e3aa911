/*
 * Implements the StreamToFile component as a thin layer over the shared conversion manager. The
 * factory maps a target keyword to a conversion type; open() or openCallback() then obtains a
 * context from the manager, inputData() feeds it, and close() finishes and releases it. One object
 * drives at most one context at a time, and opening again closes the previous one first. Output
 * and errors come back through the static functions onOutput and onError, which find their object
 * through the user pointer, so the object must outlive its context.
 */
#include <cstring>
#include <new>

#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "streamconvertor/StreamToFileImpl.h"

namespace Orvik {
namespace StreamConvertor {

namespace {

bool notSupported()
{
    Infra::setLastError(Component::errorNotSupported);
    return false;
}

// One target format, with the two exact spellings accepted for it and the conversion type number
// given to the manager.
struct TargetKeyword {
    const char* lower;
    const char* upper;
    int type;
};

const TargetKeyword targetKeywords[] = {
    { "asf", "ASF", 7 },
    { "flv", "FLV", 6 },
    { "mp4", "MP4", 3 },
    { "mp4noseek", "MP4NOSEEK", 10 },
    { "mp464", "MP464", 18 },
    { "mov", "MOV", 17 },
    { "mov64", "MOV64", 19 },
    { "vav", "VAV", 11 },
    { "avi", "AVI", 13 },
    { "wav", "WAV", 20 },
    { "vxps", "VXPS", 21 },
};

} // namespace

// Defaults for the interface: each one sets the last error and answers false, so an implementation
// overrides just the slots it supports.
bool IStreamToFile::openCallback(const ConvertorOutputProc&) { return notSupported(); }
bool IStreamToFile::open(const char*) { return notSupported(); }
bool IStreamToFile::inputData(const unsigned char*, unsigned int) { return notSupported(); }
bool IStreamToFile::close() { return notSupported(); }
bool IStreamToFile::setParam(const char*, int64_t) { return notSupported(); }
bool IStreamToFile::getConvertorData(StreamConvertorDataPtr&, ConvertorProperties&) { return notSupported(); }
bool IStreamToFile::setParam(const char*, const unsigned char*, unsigned int) { return notSupported(); }
bool IStreamToFile::getParam(const char*, int64_t*) { return notSupported(); }
bool IStreamToFile::reserved13() { return notSupported(); }
bool IStreamToFile::reserved14() { return notSupported(); }
bool IStreamToFile::reserved15() { return notSupported(); }
bool IStreamToFile::reserved16() { return notSupported(); }
bool IStreamToFile::reserved17() { return notSupported(); }
bool IStreamToFile::reserved18() { return notSupported(); }
bool IStreamToFile::reserved19() { return notSupported(); }
bool IStreamToFile::reserved20() { return notSupported(); }
bool IStreamToFile::reserved21() { return notSupported(); }
bool IStreamToFile::reserved22() { return notSupported(); }
bool IStreamToFile::reserved23() { return notSupported(); }
bool IStreamToFile::reserved24() { return notSupported(); }
bool IStreamToFile::reserved25() { return notSupported(); }
bool IStreamToFile::reserved26() { return notSupported(); }
bool IStreamToFile::reserved27() { return notSupported(); }
bool IStreamToFile::reserved28() { return notSupported(); }
bool IStreamToFile::reserved29() { return notSupported(); }
bool IStreamToFile::reserved30() { return notSupported(); }
bool IStreamToFile::reserved31() { return notSupported(); }
bool IStreamToFile::reserved32() { return notSupported(); }
bool IStreamToFile::reserved33() { return notSupported(); }
bool IStreamToFile::reserved34() { return notSupported(); }
bool IStreamToFile::reserved35() { return notSupported(); }

// The destructor must unregister under the same id used here, so that the registry does not keep a
// factory that is gone.
CStreamToFile::CFactory::CFactory() { registerFor(IStreamToFile::iid()); }

CStreamToFile::CFactory::~CFactory() { unregisterFor(IStreamToFile::iid()); }

const char* CStreamToFile::CFactory::getClassID() { return "Local"; }

// An unknown target keyword still gives an object, with conversion type -1; null comes back when
// the allocation fails.
IStreamToFile* CStreamToFile::CFactory::create(const char*, const char* targetType)
{
    // The parser recognises the input format itself: the source keyword is not used.
    return new (std::nothrow) CStreamToFile(targetType);
}

// Compares whole strings, so "mp464" is not taken for "mp4" and mixed case such as "Mp4" matches
// nothing. "MP4" passes the asf and flv rows and returns 3; null or an unknown keyword returns -1.
int CStreamToFile::conversionTypeOf(const char* targetType)
{
    for (const TargetKeyword& keyword : targetKeywords) {
        if (targetType != nullptr
            && (strcmp(targetType, keyword.lower) == 0 || strcmp(targetType, keyword.upper) == 0)) {
            return keyword.type;
        }
    }
    return -1;
}

CStreamToFile::CStreamToFile(const char* targetType)
    : m_convertType(conversionTypeOf(targetType))
{
    CStreamConvManager::instance()->init();
}

// Goes straight to release, without the manager's close step that converts the remaining frames
// and finishes the container; call close() before destroy() for that.
CStreamToFile::~CStreamToFile()
{
    CStreamConvManager::instance()->release(m_context);
    CStreamConvManager::instance()->uninit();
}

void CStreamToFile::destroy() { delete this; }

Infra::CModuleVersion CStreamToFile::getVersion() const
{
    return Infra::CModuleVersion("Application", 1, 0, 0, "$Rev: 23572 $", "Apr 19 2016");
}

// Common end of both open functions. Their close() has already cleared m_context, so after a
// failed open it stays null and inputData() refuses.
bool CStreamToFile::opened(int result, ConversionContext* context)
{
    if (result != streamConvertOk) {
        return false;
    }
    m_context = context;
    // Write failures and refused codecs come back through this, so that
    // inputData can tell the recorder, which ends the recording on a write
    // failure.
    CStreamConvManager::instance()->setErrorCallback(onError, this, m_context);
    return true;
}

bool CStreamToFile::open(const char* path)
{
    // Checked before close(), so a null path leaves a conversion already open untouched.
    if (path == nullptr) {
        return false;
    }
    // A recording still open is finished first, not cut off.
    close();
    ConversionContext* context = nullptr;
    const int result = CStreamConvManager::instance()->openFile(m_convertType, path, &context, m_preHeaderLength);
    return opened(result, context);
}

bool CStreamToFile::openCallback(const ConvertorOutputProc& proc)
{
    if (proc.empty()) {
        return false;
    }
    // The old conversion is closed before m_proc is replaced, so its last pieces still go to its
    // own receiver. The new function is in place before the manager opens, in case output starts
    // there.
    close();
    m_proc = proc;
    ConversionContext* context = nullptr;
    const int result
        = CStreamConvManager::instance()->openCallback(m_convertType, onOutput, this, &context, m_preHeaderLength);
    return opened(result, context);
}

bool CStreamToFile::inputData(const unsigned char* data, unsigned int length)
{
    if (data == nullptr || length == 0 || m_context == nullptr) {
        return false;
    }
    m_reported = 0;
    int result = CStreamConvManager::instance()->inputData(m_context, data, length);
    // A write failure replaces whatever the manager returned; a refused codec counts only when the
    // manager returned success. With a result of 14 from the key check, a reported codec refusal
    // leaves 14, but a reported write failure takes its place.
    if (m_reported == streamConvertErrorWrite || (result == streamConvertOk && m_reported != 0)) {
        result = m_reported;
    }
    if (result != streamConvertOk) {
        Infra::setLastError(result);
        return false;
    }
    return true;
}

bool CStreamToFile::close()
{
    if (m_context == nullptr) {
        return true;
    }
    CStreamConvManager* manager = CStreamConvManager::instance();
    manager->close(m_context);
    // Read after the manager's close and before release, which frees the context. m_properties
    // keeps the count, so getParam() can still return it afterwards.
    m_properties["filecount"] = manager->getFileCount(m_context, "filecount");
    manager->release(m_context);
    m_context = nullptr;
    return true;
}

bool CStreamToFile::setParam(const char* name, int64_t value)
{
    if (name == nullptr) {
        return false;
    }
    if (strcmp(name, "convertmode") == 0) {
        // The 64-bit value carries two 32-bit halves: 0x0000000200000001 gives low 1 and high 2.
        CStreamConvManager::instance()->setConvertMode(
            m_context, static_cast<uint32_t>(value), static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
    } else if (strcmp(name, "preheaderlen") == 0) {
        // Only stored here and passed on by the next open; a conversion already open keeps its
        // length.
        m_preHeaderLength = static_cast<int32_t>(value);
    }
    return true;
}

bool CStreamToFile::setParam(const char* name, const unsigned char* data, unsigned int length)
{
    if (name == nullptr || data == nullptr) {
        return false;
    }
    if (strcmp(name, "encryptkey_aes") == 0) {
        // The key goes to the current context and is not kept in this object, so it has to be set
        // again after each open.
        CStreamConvManager::instance()->setDecryptKey(m_context, 1, data, length);
    }
    return true;
}

bool CStreamToFile::getConvertorData(StreamConvertorDataPtr& data, ConvertorProperties& properties)
{
    if (m_context == nullptr) {
        return false;
    }
    StreamPackage::SG_OUTPUT_INFO output {};
    output.size = sizeof(output);
    if (CStreamConvManager::instance()->getSeekData(m_context, &output) <= 0 || output.data == nullptr
        || output.length == 0) {
        return false;
    }
    data = StreamConvertorDataPtr(new CStreamConvertorDataImpl(output.data, static_cast<int>(output.length)));
    properties["seekpos"] = static_cast<int64_t>(output.offset32);
    properties["seektype"] = static_cast<int64_t>(output.kind);
    return true;
}

bool CStreamToFile::getParam(const char* name, int64_t* value)
{
    // Looking up an unknown name below adds it to m_properties with value 0, so the call still
    // succeeds.
    if (name == nullptr || value == nullptr) {
        return false;
    }
    *value = m_properties[name];
    return true;
}

void CStreamToFile::onOutput(const uint8_t* data, uint32_t length, int64_t offset, int64_t kind, void* user)
{
    CStreamToFile* self = static_cast<CStreamToFile*>(user);
    if (self->m_proc.empty()) {
        return;
    }
    ConvertorProperties properties;
    properties["fileoffset"] = offset;
    properties["offsettype"] = kind;
    // The wrapper lives on the stack for this one call, so the receiver must not keep its pointer
    // after returning.
    CStreamConvertorDataImpl piece(data, static_cast<int>(length));
    self->m_proc(properties, &piece);
}

// Keeps the most serious code of one inputData() call: a write failure overwrites a codec refusal,
// never the reverse. Other codes are not recorded here.
void CStreamToFile::onError(int code, void* user)
{
    CStreamToFile* self = static_cast<CStreamToFile*>(user);
    if (code == streamConvertErrorWrite || (code == streamConvertErrorCodec && self->m_reported == 0)) {
        self->m_reported = code;
    }
}

} // namespace StreamConvertor
} // namespace Orvik
