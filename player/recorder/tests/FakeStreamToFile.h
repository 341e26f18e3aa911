// A "StreamToFile" stand-in for the recorder's tests: registered in the
// component registry while the object lives, it keeps a journal of the
// calls, writes the blocks it takes into the target file unchanged, and
// refuses on demand.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/Infra3/Error.h"
#include "streamconvertor/StreamToFile.h"

namespace Orvik {
namespace Player {
namespace Test {

struct ConvertorJournal {
    std::mutex mutex;
    std::vector<std::string> calls; // "create UNKNOWN MP4", "open <path>", "key <bytes>", "input <n>", "close", "destroy"
    std::vector<const unsigned char*> inputPointers;
    std::string written;
    int inputsAfterClose = 0;
    int inputsInFlight = 0;
    int overlappingInputs = 0;
    bool refuseCreate = false;
    bool refuseOpen = false;
    int refuseInputCode = 0; // left as last error for every block when not 0

    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    int count(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const std::string& call : calls) {
            n += call.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return n;
    }
};

class CFakeStreamToFile : public StreamConvertor::IStreamToFile {
public:
    explicit CFakeStreamToFile(ConvertorJournal& journal) : m_journal(journal) {}
    ~CFakeStreamToFile() override
    {
        if (m_file != nullptr) {
            fclose(m_file);
        }
    }

    void destroy() override
    {
        note("destroy");
        delete this;
    }
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("FakeStreamToFile", 1, 0, 0, "$Rev: 0 $", "Dec 19 2026");
    }
    bool open(const char* path) override
    {
        note(std::string("open ") + path);
        std::lock_guard<std::mutex> lock(m_journal.mutex);
        if (m_journal.refuseOpen) {
            return false;
        }
        m_file = fopen(path, "wb");
        m_closed = false;
        return m_file != nullptr;
    }
    bool inputData(const unsigned char* data, unsigned int length) override
    {
        {
            std::lock_guard<std::mutex> lock(m_journal.mutex);
            m_journal.calls.push_back("input " + std::to_string(length));
            m_journal.inputPointers.push_back(data);
            m_journal.inputsAfterClose += m_closed ? 1 : 0;
            m_journal.overlappingInputs += m_journal.inputsInFlight > 0 ? 1 : 0;
            ++m_journal.inputsInFlight;
        }
        bool taken = true;
        int code = 0;
        {
            std::lock_guard<std::mutex> lock(m_journal.mutex);
            code = m_journal.refuseInputCode;
            if (code == 0 && m_file != nullptr) {
                taken = fwrite(data, 1, length, m_file) == length;
                m_journal.written.append(reinterpret_cast<const char*>(data), length);
            }
            --m_journal.inputsInFlight;
        }
        if (code != 0) {
            Infra::setLastError(code);
            return false;
        }
        return taken;
    }
    bool close() override
    {
        note("close");
        if (m_file != nullptr) {
            fclose(m_file);
            m_file = nullptr;
        }
        m_closed = true;
        return true;
    }
    bool setParam(const char* name, const unsigned char* data, unsigned int length) override
    {
        note(std::string("param ") + name + " " + std::string(reinterpret_cast<const char*>(data), length));
        return true;
    }

private:
    void note(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_journal.mutex);
        m_journal.calls.push_back(call);
    }

    ConvertorJournal& m_journal;
    FILE* m_file = nullptr;
    bool m_closed = false;
};

// Registered under "StreamToFile" for the object's life. The converter
// module registers the real component at its first start, which the
// recorders make: started first, so that this one replaces it.
class CFakeStreamToFileFactory : public StreamConvertor::IStreamToFile::IFactory {
public:
    CFakeStreamToFileFactory()
    {
        StreamConvertor::initStreamConvertor();
        registerFor(StreamConvertor::IStreamToFile::iid());
    }
    ~CFakeStreamToFileFactory() override { unregisterFor(StreamConvertor::IStreamToFile::iid()); }

    const char* getClassID() override { return "Local"; }
    StreamConvertor::IStreamToFile* create(const char* sourceType, const char* targetType) override
    {
        {
            std::lock_guard<std::mutex> lock(journal.mutex);
            journal.calls.push_back(std::string("create ") + sourceType + " " + targetType);
            if (journal.refuseCreate) {
                return nullptr;
            }
        }
        return new CFakeStreamToFile(journal);
    }

    ConvertorJournal journal;
};

} // namespace Test
} // namespace Player
} // namespace Orvik
