/*
 * Hands out data sources to sessions and takes them back in two steps, release and then destroy.
 * Live sources are found by id and counted, so sessions of one id share an object; playback
 * sources are made anew for each request and are not tracked. The release that brings a live count
 * to 0 moves the source from the live map to the retired map under the releasing user, and that
 * user's destroy call deletes it. Sessions therefore have to release before they destroy, with the
 * same user id in both calls.
 */
#include "streamsvr/media/data/DataSourceManager.h"

#include "streamsvr/media/data/DataSource.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

CDataSourceManager* CDataSourceManager::instance()
{
    // Never destroyed: reactor threads may still close sessions, which give
    // back their sources here, while the exit handlers run.
    static CDataSourceManager* manager = new CDataSourceManager;
    // The function-local static makes the first call thread-safe.
    return manager;
}

CDataSourceManager::CDataSourceManager() { STREAMSVR_LOG(this, Info, "create CDataSourceManager\n"); }

CDataSource* CDataSourceManager::createDataSource(int type, const char* id)
{
    if (id == nullptr) {
        STREAMSVR_LOG(this, Error, "createDataSource invalid parameter,NULL dataSourceID\n");
        return nullptr;
    }
    if (type == CDataSource::typeLive) {
        // Held from the lookup to addRef. Otherwise two sessions could each create a source for
        // the same id, or a release could retire the source between the lookup and the count.
        std::lock_guard<std::mutex> guard(m_live_lock);
        auto found = m_live.find(id);
        CDataSource* source;
        if (found == m_live.end()) {
            STREAMSVR_LOG(this, Info, "create live data src:%s \n", id);
            source = CDataSource::create(type, id);
            if (source == nullptr) {
                STREAMSVR_LOG(this, Error, "CDataSource::create failed. \n");
                return nullptr;
            }
            // Entered with no reference yet; the addRef below makes the first one, so a new source
            // leaves here with count 1.
            m_live[id] = source;
        } else {
            source = found->second;
        }
        int count = source->addRef();
        STREAMSVR_LOG(this, Info, "find live data src:%s, %p, refcnt=%ld \n", id, static_cast<void*>(source),
            static_cast<long>(count));
        return source;
    }
    if (type == CDataSource::typeVod) {
        CDataSource* source = CDataSource::create(type, id);
        STREAMSVR_LOG(this, Info, "create vod data src:%s\n", id);
        return source;
    }
    STREAMSVR_LOG(this, Error, "invalid parameter, dataSourceType=%d.\n", type);
    return nullptr;
}

// Two sessions on one id bring the count to 2. The first release leaves 1 and the source stays
// shared; the second gives 0 and retires it under the second user.
int CDataSourceManager::releaseDataSource(int type, CDataSource* source, UserId user)
{
    if (source == nullptr) {
        STREAMSVR_LOG(this, Error, "releaseDataSource invalid parameter,NULL dataSource\n");
        return -1;
    }
    // Playback sources have no count; destroyDataSource alone ends them.
    if (type != CDataSource::typeLive) {
        return 0;
    }
    bool retired = false;
    {
        std::lock_guard<std::mutex> guard(m_live_lock);
        auto found = m_live.find(source->getSourceId());
        if (found == m_live.end()) {
            STREAMSVR_LOG(this, Error, "can't find live data src:%s.\n", source->getSourceId().c_str());
            return -1;
        }
        // Runs under m_live_lock, and a live source may stop its stream in here. Nothing reached
        // from that stop may call back into createDataSource, releaseDataSource or
        // getLiveSourceRefCount, since the mutex is not recursive.
        int count = source->release();
        if (count < 0) {
            STREAMSVR_LOG(this, Error, "invalid refCount:%d \n", count);
            return -1;
        }
        if (count == 0) {
            // From here on a request for the same id creates a fresh source, even while the old
            // one still waits to be destroyed.
            m_live.erase(found);
            retired = true;
        }
        STREAMSVR_LOG(this, Info, "release live data src:%s, %p, refcnt=%d\n", source->getSourceId().c_str(),
            static_cast<void*>(source), count);
    }
    if (retired) {
        std::lock_guard<std::recursive_mutex> guard(m_retired_lock);
        if (m_retired.count(user) != 0) {
            STREAMSVR_LOG(this, Warn, "this invalid datasource have exist is map, usrID:[%p],sourceID:[%s]",
                reinterpret_cast<void*>(user), source->getSourceId().c_str());
        } else {
            STREAMSVR_LOG(this, Info, "add to map, invalid live data src:%p, usrID:%p \n", static_cast<void*>(source),
                reinterpret_cast<void*>(user));
            m_retired[user] = source;
        }
    }
    return 0;
}

int CDataSourceManager::destroyDataSource(int type, CDataSource* source, UserId user)
{
    if (source == nullptr) {
        STREAMSVR_LOG(this, Warn, "destroyDataSource invalid parameter,NULL dataSource\n");
        return -1;
    }
    if (type == CDataSource::typeLive) {
        std::lock_guard<std::recursive_mutex> guard(m_retired_lock);
        // Looked up by user, not by source, which is only tested for null. A user whose release
        // was not the last has no entry and gets 0 with nothing deleted.
        auto found = m_retired.find(user);
        // A source that refuses, because a stop is still outstanding, stays in the map, so a later
        // call for the same user can try again.
        if (found != m_retired.end() && found->second->destroy() == 0) {
            STREAMSVR_LOG(this, Info, "destroy live data src:%p \n", static_cast<void*>(found->second));
            m_retired.erase(found);
        }
        return 0;
    }
    if (type == CDataSource::typeVod) {
        STREAMSVR_LOG(this, Info, "destroy vod data src:%s\n", source->getSourceId().c_str());
        // The source may delete itself here, so the id is logged beforehand.
        source->destroy();
        return 0;
    }
    STREAMSVR_LOG(this, Error, "invalid parameter, dataSourceType=%d.\n", type);
    return -1;
}

int CDataSourceManager::getLiveSourceRefCount(const char* id)
{
    if (id == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_live_lock);
    auto found = m_live.find(id);
    // Read under the lock, so the source cannot be retired and deleted between the lookup and
    // getRef.
    return found == m_live.end() ? -1 : found->second->getRef();
}

} // namespace StreamSvr
} // namespace Orvik
