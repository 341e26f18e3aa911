// The "FileToFile" component: a worker thread reads the source in 10240-byte
// pieces into the conversion manager. The caller may use getProgress and
// stop while the worker runs; everything else only while it does not.
#pragma once

#include <atomic>

#include "base/Infra3/File.h"
#include "base/Infra3/Semaphore.h"
#include "base/Infra3/Thread.h"
#include "streamconvertor/FileToFile.h"
#include "streamconvertor/StreamConvManager.h"
#include "streamconvertor/StreamToFileImpl.h"

namespace Orvik {
namespace StreamConvertor {

class CFileToFile : public IFileToFile, public Infra::CThread {
public:
    class CFactory : public IFileToFile::IFactory {
    public:
        CFactory();
        ~CFactory() override;
        const char* getClassID() override;
        IFileToFile* create(const char* sourceType, const char* targetType) override;
    };

    enum { pieceSize = 10240 };

    explicit CFileToFile(const char* targetType);
    // A running worker is stopped and the conversion released without
    // finishing its container.
    ~CFileToFile() override;

    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    bool openCallback(const char* source, const ConvertorOutputProc& proc) override;
    bool open(const char* source, const char* target) override;
    bool start(const ConvertorErrorProc& proc) override;
    bool getProgress(int* progress) override;
    bool stop() override;
    bool setParam(const char* name, int64_t value) override;
    bool getConvertorData(StreamConvertorDataPtr& data, ConvertorProperties& properties) override;
    bool setParam(const char* name, const unsigned char* data, unsigned int length) override;
    bool getParam(const char* name, int64_t* value) override;

    void threadProc() override;

private:
    static void onOutput(const uint8_t* data, uint32_t length, int64_t offset, int64_t kind, void* user);
    static void onError(int code, void* user);
    bool openSource(const char* source);
    // Stops the worker and waits until it has left its body.
    void stopWorker();
    // Finishes the container; progress 100.
    void finish();

    ConversionContext* m_context = nullptr;
    int m_convertType;
    Infra::CLfsFile m_source;
    int64_t m_sourceLength = 0;
    std::atomic<int> m_progress { 0 };
    ConvertorOutputProc m_proc;
    ConvertorErrorProc m_errorProc;
    // The last error reported and not yet handed on (a later one replaces it).
    std::atomic<int> m_pendingError { 0 };
    // Posted by stop: the worker waits on it once the source is exhausted.
    Infra::CSemaphore m_stopSignal;
    bool m_started = false;
    ConvertorProperties m_properties;
    int m_preHeaderLength = 0;
};

} // namespace StreamConvertor
} // namespace Orvik
