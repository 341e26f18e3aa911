// The bridge between the host's configuration manager and the server: stores
// the server's default configurations once per process, reads a named
// configuration, turns it into its typed record and hands the record to the
// one observer of that name, again at every change the host reports.
#pragma once

#include <map>
#include <string>

#include <json/value.h>

#include "base/Infra3/Function.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Memory/SharedPtr.h"
#include "streamapp/config/ConfigRecords.h"

namespace Orvik {
namespace StreamApp {

// The caller's thread creates, attaches, registers, detaches and destroys;
// the host calls the handlers on its own threads. m_lock guards the observer
// map and the channel; observers are called with it held, so an observer must
// not wait for another thread that uses the same supplier.
class CConfigSupplier {
public:
    typedef Infra::TFunction2<void, const char*, const Memory::TSharedPtr<IConfigItems>&> ConfigObserver;

    // Null when the defaults cannot be stored.
    static CConfigSupplier* create();
    // Detaches every name from the host, then frees the supplier.
    static void destroy(CConfigSupplier* supplier);

    int attachObserver(const char* name, const ConfigObserver& observer);
    // Reads the configuration, attaches its handler and delivers the first record.
    int registerConfigCallback(const char* name);
    int detachObserver(const char* name);
    // "Encode" changes for that channel only.
    int setChannel(int channel);

private:
    typedef void (CConfigSupplier::*Handler)(const char*, const Json::Value&);
    struct Entry {
        const char* name;
        Handler handler;
    };
    static const Entry s_entries[8];

    CConfigSupplier() = default;
    ~CConfigSupplier() = default;
    CConfigSupplier(const CConfigSupplier&) = delete;
    CConfigSupplier& operator=(const CConfigSupplier&) = delete;

    static bool storeDefaults();
    static const Entry* entryOf(const std::string& name);
    void detachFromHost(const std::string& name);

    void onRtsp(const char* name, const Json::Value& value);
    void onQos(const char* name, const Json::Value& value);
    void onUserGlobal(const char* name, const Json::Value& value);
    void onNtp(const char* name, const Json::Value& value);
    void onMulticast(const char* name, const Json::Value& value);
    void onRemoteChannel(const char* name, const Json::Value& value);
    void onRemoteDevice(const char* name, const Json::Value& value);
    void onEncode(const char* name, const Json::Value& value);

    template <typename Record>
    void deliver(const char* name, const Json::Value& value);
    // Under m_lock.
    void deliverEncode(const Json::Value& value, unsigned channel, const ConfigObserver& observer);

    Infra::CSimpleMutex m_lock;
    std::map<std::string, ConfigObserver> m_observers;
    int m_channel = -1;
};

} // namespace StreamApp
} // namespace Orvik
