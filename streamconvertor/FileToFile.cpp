/*
 * Converts a source file on a worker thread. openSource prepares the input, open or openCallback
 * obtains a context from the conversion manager, and start runs threadProc, which reads pieces and
 * feeds them to that context. Output leaves through the manager, either into the target file or
 * back through onOutput to the caller's function. The worker finishes the container when the
 * source is exhausted; stop joins the worker, finishes the container if that has not happened yet,
 * and frees the context. A progress of 100 doubles as the mark that the container is finished, so
 * the worker and stop both decide by it.
 */
#include <cstring>
#include <new>

#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "streamconvertor/FileToFileImpl.h"

namespace Orvik {
namespace StreamConvertor {

namespace {

bool notSupported()
{
    Infra::setLastError(Component::errorNotSupported);
    return false;
}

} // namespace

// CFileToFile overrides the nine named slots, so through it only the reserved ones end up in these
// bodies.
bool IFileToFile::openCallback(const char*, const ConvertorOutputProc&) { return notSupported(); }
bool IFileToFile::open(const char*, const char*) { return notSupported(); }
bool IFileToFile::start(const ConvertorErrorProc&) { return notSupported(); }
bool IFileToFile::getProgress(int*) { return notSupported(); }
bool IFileToFile::stop() { return notSupported(); }
bool IFileToFile::setParam(const char*, int64_t) { return notSupported(); }
bool IFileToFile::getConvertorData(StreamConvertorDataPtr&, ConvertorProperties&) { return notSupported(); }
bool IFileToFile::setParam(const char*, const unsigned char*, unsigned int) { return notSupported(); }
bool IFileToFile::getParam(const char*, int64_t*) { return notSupported(); }
bool IFileToFile::reserved14() { return notSupported(); }
bool IFileToFile::reserved15() { return notSupported(); }
bool IFileToFile::reserved16() { return notSupported(); }
bool IFileToFile::reserved17() { return notSupported(); }
bool IFileToFile::reserved18() { return notSupported(); }
bool IFileToFile::reserved19() { return notSupported(); }
bool IFileToFile::reserved20() { return notSupported(); }
bool IFileToFile::reserved21() { return notSupported(); }
bool IFileToFile::reserved22() { return notSupported(); }
bool IFileToFile::reserved23() { return notSupported(); }
bool IFileToFile::reserved24() { return notSupported(); }
bool IFileToFile::reserved25() { return notSupported(); }
bool IFileToFile::reserved26() { return notSupported(); }
bool IFileToFile::reserved27() { return notSupported(); }
bool IFileToFile::reserved28() { return notSupported(); }
bool IFileToFile::reserved29() { return notSupported(); }
bool IFileToFile::reserved30() { return notSupported(); }
bool IFileToFile::reserved31() { return notSupported(); }
bool IFileToFile::reserved32() { return notSupported(); }
bool IFileToFile::reserved33() { return notSupported(); }
bool IFileToFile::reserved34() { return notSupported(); }
bool IFileToFile::reserved35() { return notSupported(); }

CFileToFile::CFactory::CFactory() { registerFor(IFileToFile::iid()); }

CFileToFile::CFactory::~CFactory() { unregisterFor(IFileToFile::iid()); }

const char* CFileToFile::CFactory::getClassID() { return "Local"; }

// The source keyword is ignored: open and openCallback give the manager only the target's
// conversion type, which the constructor derives once. The result is null when memory runs out.
IFileToFile* CFileToFile::CFactory::create(const char*, const char* targetType)
{
    return new (std::nothrow) CFileToFile(targetType);
}

CFileToFile::CFileToFile(const char* targetType)
    : CThread("FileToFileThread", priorityDefault, policyNormal, 0)
    , m_convertType(CStreamToFile::conversionTypeOf(targetType))
{
    CStreamConvManager::instance()->init();
}

CFileToFile::~CFileToFile()
{
    // The worker uses m_context and m_source, so it has to be gone before either is given up.
    stopWorker();
    CStreamConvManager::instance()->release(m_context);
    CStreamConvManager::instance()->uninit();
    m_source.close();
}

void CFileToFile::destroy() { delete this; }

Infra::CModuleVersion CFileToFile::getVersion() const
{
    return Infra::CModuleVersion("Application", 1, 0, 0, "$Rev: 23572 $", "Apr 19 2016");
}

bool CFileToFile::openSource(const char* source)
{
    if (m_started) {
        // Not while a conversion runs.
        return false;
    }
    // A conversion left from an earlier open is dropped, not leaked.
    CStreamConvManager::instance()->release(m_context);
    // Cleared at once, because the source or the manager may still refuse the new open, and later
    // calls must not meet the released context.
    m_context = nullptr;
    m_source.close();
    if (!m_source.open(source, Infra::fileRead | Infra::fileNoInherit)) {
        return false;
    }
    m_sourceLength = m_source.getLength();
    // A progress below 100 is what makes threadProc read and stop call finish, so a second
    // conversion on the same object depends on this reset.
    m_progress = 0;
    m_pendingError = 0;
    return true;
}

bool CFileToFile::open(const char* source, const char* target)
{
    if (source == nullptr || target == nullptr || !openSource(source)) {
        return false;
    }
    ConversionContext* context = nullptr;
    // The pre-header length is taken here, so "preheaderlen" has to be set before open to have an
    // effect.
    if (CStreamConvManager::instance()->openFile(m_convertType, target, &context, m_preHeaderLength) != 0) {
        return false;
    }
    m_context = context;
    return true;
}

bool CFileToFile::openCallback(const char* source, const ConvertorOutputProc& proc)
{
    if (source == nullptr || proc.empty() || !openSource(source)) {
        return false;
    }
    // Stored before the manager is called, so that onOutput finds the function from the first
    // bytes on.
    m_proc = proc;
    ConversionContext* context = nullptr;
    if (CStreamConvManager::instance()->openCallback(m_convertType, onOutput, this, &context, m_preHeaderLength) != 0) {
        return false;
    }
    m_context = context;
    return true;
}

bool CFileToFile::start(const ConvertorErrorProc& proc)
{
    if (m_started) {
        return false;
    }
    // The callback is in place before the worker exists, so it does not change under a running
    // conversion. An empty function leaves m_errorProc as it was.
    if (!proc.empty()) {
        m_errorProc = proc;
        CStreamConvManager::instance()->setErrorCallback(onError, this, m_context);
    }
    // A stop signal left from an earlier run is used up.
    while (m_stopSignal.tryPend() == 0) { }
    m_started = CreateThread();
    return m_started;
}

bool CFileToFile::getProgress(int* progress)
{
    if (progress == nullptr) {
        return false;
    }
    *progress = m_progress;
    return true;
}

void CFileToFile::stopWorker()
{
    if (!m_started) {
        return;
    }
    // Cancel comes before the post: a worker woken from its wait must find looping() false, or it
    // would see progress 100 and wait again with no further signal to come. A worker stopped in
    // mid-file leaves without taking the signal, which is why start drains it.
    cancelThread();
    m_stopSignal.post();
    DestroyThread();
    m_started = false;
}

void CFileToFile::finish()
{
    CStreamConvManager* manager = CStreamConvManager::instance();
    manager->close(m_context);
    m_properties["filecount"] = manager->getFileCount(m_context, "filecount");
    // Stored last, so that whoever polls 100 knows the container is closed and the file count
    // taken.
    m_progress = 100;
}

bool CFileToFile::stop()
{
    if (m_context == nullptr) {
        return false;
    }
    stopWorker();
    // The worker has been joined, so finish can run on the caller's thread. It is skipped when the
    // worker reached the end by itself, as the container must not be finished twice.
    if (m_progress != 100) {
        finish();
    }
    m_properties["filecount"] = CStreamConvManager::instance()->getFileCount(m_context, "filecount");
    CStreamConvManager::instance()->release(m_context);
    m_context = nullptr;
    return true;
}

void CFileToFile::threadProc()
{
    uint8_t piece[pieceSize];
    while (looping()) {
        if (m_context == nullptr || !m_source.isOpen()) {
            return;
        }
        if (m_progress == 100) {
            // Nothing is left to read: wait for stop instead of reading on.
            m_stopSignal.pend();
            continue;
        }
        // The last piece is read to the end and no further: the end is known
        // from the length taken at open.
        const int64_t left = m_sourceLength - m_source.getPosition();
        const int64_t read = left > 0 ? m_source.read(piece, left < pieceSize ? left : int64_t(pieceSize)) : 0;
        if (read > 0) {
            CStreamConvManager::instance()->inputData(m_context, piece, static_cast<uint32_t>(read));
            int progress = 0;
            if (m_sourceLength > 0) {
                progress = static_cast<int>(
                    static_cast<double>(m_source.getPosition()) / static_cast<double>(m_sourceLength) * 100.0);
                // 100 is reserved for finish. A source of 25600 bytes gives 40, 80 and, after its
                // last 5120 bytes, a computed 100 that is held at 99; the next pass has nothing
                // left to read and finishes.
                progress = progress >= 100 ? 99 : progress;
            }
            m_progress = progress;
            // Errors raised during inputData were only stored by onError. Taking the code and
            // resetting it in one step hands each stored code on once, outside the manager's call.
            const int code = m_pendingError.exchange(0);
            if (code != 0 && !m_errorProc.empty()) {
                m_errorProc(code);
            }
        } else {
            // A read that yields nothing ends the conversion just as the end of the source does,
            // and what was converted so far is kept.
            finish();
        }
    }
}

bool CFileToFile::setParam(const char* name, int64_t value)
{
    if (name == nullptr) {
        return false;
    }
    if (strcmp(name, "convertmode") == 0) {
        // The mode needs an open context, so it is set after open. The 64-bit value carries two
        // halves: 0x0000000200000001 gives low 1 and high 2.
        CStreamConvManager::instance()->setConvertMode(
            m_context, static_cast<uint32_t>(value), static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
    } else if (strcmp(name, "preheaderlen") == 0) {
        m_preHeaderLength = static_cast<int32_t>(value);
    }
    return true;
}

bool CFileToFile::setParam(const char* name, const unsigned char* data, unsigned int length)
{
    if (name == nullptr || data == nullptr) {
        return false;
    }
    if (strcmp(name, "encryptkey_aes") == 0) {
        CStreamConvManager::instance()->setDecryptKey(m_context, 1, data, length);
    }
    return true;
}

bool CFileToFile::getConvertorData(StreamConvertorDataPtr& data, ConvertorProperties& properties)
{
    if (m_context == nullptr) {
        return false;
    }
    StreamPackage::SG_OUTPUT_INFO output {};
    output.size = sizeof(output);
    // Conversion types other than MP4 answer 0 here, so they have no seek data to give.
    if (CStreamConvManager::instance()->getSeekData(m_context, &output) <= 0 || output.data == nullptr
        || output.length == 0) {
        return false;
    }
    data = StreamConvertorDataPtr(new CStreamConvertorDataImpl(output.data, static_cast<int>(output.length)));
    properties["seekpos"] = static_cast<int64_t>(output.offset32);
    properties["seektype"] = static_cast<int64_t>(output.kind);
    return true;
}

bool CFileToFile::getParam(const char* name, int64_t* value)
{
    if (name == nullptr || value == nullptr) {
        return false;
    }
    // An unknown name is not an error; it reads as 0.
    auto found = m_properties.find(name);
    *value = found == m_properties.end() ? 0 : found->second;
    return true;
}

void CFileToFile::onOutput(const uint8_t* data, uint32_t length, int64_t offset, int64_t kind, void* user)
{
    CFileToFile* self = static_cast<CFileToFile*>(user);
    if (self->m_proc.empty()) {
        return;
    }
    ConvertorProperties properties;
    properties["fileoffset"] = offset;
    properties["offsettype"] = kind;
    // The piece lives on the stack, so the receiver must not keep the pointer after it returns.
    CStreamConvertorDataImpl piece(data, static_cast<int>(length));
    self->m_proc(properties, &piece);
}

void CFileToFile::onError(int code, void* user) { static_cast<CFileToFile*>(user)->m_pendingError = code; }

} // namespace StreamConvertor
} // namespace Orvik
