// A test host in a temporary root folder, and a configuration supplier whose
// observer keeps every record it is given. For the tests of the
// configuration code and the host components.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "base/tests/TempDir.h"
#include "streamapp/config/ConfigSupplier.h"
#include "streamapp/testhost/ConfigManager.h"
#include "streamapp/testhost/JsonFile.h"
#include "streamapp/testhost/TestHost.h"

namespace Orvik {
namespace StreamApp {
namespace HostTest {

inline Json::Value json(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

// The host of a root folder with this device.json (empty: none).
class CHostRoot {
public:
    explicit CHostRoot(const std::string& device = "", const std::string& users = "")
    {
        if (!device.empty()) {
            TestHost::writeJsonFile(m_dir.path("device.json"), json(device));
        }
        if (!users.empty()) {
            TestHost::writeJsonFile(m_dir.path("users.json"), json(users));
        }
        m_host.reset(new TestHost::CTestHost(m_dir.root()));
    }

    std::string path(const std::string& name) const { return m_dir.path(name); }
    const std::string& root() const { return m_dir.root(); }
    TestHost::CTestHost& host() { return *m_host; }
    TestHost::CConfigManager& config() { return m_host->configManager(); }

private:
    Test::CTempDir m_dir{"testhost"};
    std::unique_ptr<TestHost::CTestHost> m_host;
};

// Keeps the records delivered to it, by configuration name, in order.
class CRecordSink {
public:
    CConfigSupplier::ConfigObserver observer() { return CConfigSupplier::ConfigObserver(&CRecordSink::onRecord, this); }

    std::vector<Memory::TSharedPtr<IConfigItems>> records(const std::string& name) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_records.find(name);
        return found != m_records.end() ? found->second : std::vector<Memory::TSharedPtr<IConfigItems>>();
    }
    size_t count(const std::string& name) const { return records(name).size(); }
    template <typename Record>
    const Record* last(const std::string& name) const
    {
        std::vector<Memory::TSharedPtr<IConfigItems>> all = records(name);
        return all.empty() ? nullptr : dynamic_cast<const Record*>(all.back().get());
    }

private:
    void onRecord(const char* name, const Memory::TSharedPtr<IConfigItems>& record)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_records[name].push_back(record);
    }

    mutable std::mutex m_lock;
    std::map<std::string, std::vector<Memory::TSharedPtr<IConfigItems>>> m_records;
};

// A supplier that follows the names given, destroyed with the object.
class CFollowing {
public:
    CFollowing(CRecordSink& sink, const std::vector<std::string>& names, int channel = -1)
        : m_supplier(CConfigSupplier::create())
    {
        EXPECT_NE(nullptr, m_supplier);
        if (m_supplier == nullptr) {
            return;
        }
        if (channel >= 0) {
            m_supplier->setChannel(channel);
        }
        for (const std::string& name : names) {
            EXPECT_EQ(0, m_supplier->attachObserver(name.c_str(), sink.observer()));
            results.push_back(m_supplier->registerConfigCallback(name.c_str()));
        }
    }
    ~CFollowing() { CConfigSupplier::destroy(m_supplier); }
    CConfigSupplier* operator->() { return m_supplier; }

    std::vector<int> results;

private:
    CConfigSupplier* m_supplier;
};

} // namespace HostTest
} // namespace StreamApp
} // namespace Orvik
