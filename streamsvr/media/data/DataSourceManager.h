// Creates the data sources, shares the live ones by source id with a
// reference count, and keeps a live source that lost its last user under
// that user's id until the user's session is destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Orvik {
namespace StreamSvr {

class CDataSource;

// Any thread: m_live_lock guards the live map, m_retired_lock the retired
// map; the two are never held together.
class CDataSourceManager {
public:
    // A user is the observer of the session that holds the source.
    typedef uintptr_t UserId;

    static CDataSourceManager* instance();

    CDataSource* createDataSource(int type, const char* id);
    int releaseDataSource(int type, CDataSource* source, UserId user);
    int destroyDataSource(int type, CDataSource* source, UserId user);
    // -1 when no live source has the id.
    int getLiveSourceRefCount(const char* id);

private:
    CDataSourceManager();
    ~CDataSourceManager() = default;
    CDataSourceManager(const CDataSourceManager&) = delete;
    CDataSourceManager& operator=(const CDataSourceManager&) = delete;

    std::mutex m_live_lock;
    std::map<std::string, CDataSource*> m_live;
    std::recursive_mutex m_retired_lock;
    std::map<UserId, CDataSource*> m_retired;
};

} // namespace StreamSvr
} // namespace Orvik
