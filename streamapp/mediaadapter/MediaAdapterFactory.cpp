/*
 * Picks an adapter by kind and URL text and records it in a map, which is how destoryMediaAdapter
 * later recognises what it may delete. Encrypted sessions go through the IClientEncryptCreater
 * component, playback sessions through IMediaAdapter::create. An adapter's own destroy can lead
 * back here, as CMikeyAdapter's does.
 */
#include "streamapp/mediaadapter/MediaAdapterFactory.h"

#include <cstring>

#include "base/Component/ComPtr.h"
#include "streamapp/mediaadapter/ClientEncryptCreater.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"

namespace Orvik {
namespace StreamApp {

namespace {

const char* const logModule = "MediaAdapterFactory";

} // namespace

CMediaAdapterFactory* CMediaAdapterFactory::instance()
{
    static CMediaAdapterFactory factory;
    return &factory;
}

StreamSvr::IMediaAdapter* CMediaAdapterFactory::createMediaAdapter(const char* url, int kind)
{
    if (url == nullptr) {
        RTSP_LOG(this, logModule, Error, "Invalid parameter\n");
        return nullptr;
    }
    StreamSvr::IMediaAdapter* adapter = nullptr;
    if (kind == kindEncrypt) {
        // A plain substring search, so the position in the URL does not matter; a URL without the
        // text gives null with no error logged.
        if (strstr(url, "encrypt=1") == nullptr) {
            return nullptr;
        }
        Component::TComPtr<IClientEncryptCreater> creater = Component::createComponentObject<IClientEncryptCreater>(
            Component::localClassId, Component::emptyServerInfo);
        if (creater.get() == nullptr) {
            RTSP_LOG(this, logModule, Error, "Component::createComponentObject<IClientEncryptCreater> fail! \n");
            return nullptr;
        }
        adapter = creater->createAdapter();
    } else if (kind == kindPlayback) {
        if (strstr(url, "cam/playback?token=") == nullptr) {
            return nullptr;
        }
        adapter = StreamSvr::IMediaAdapter::create(url);
        RTSP_LOG(this, logModule, Info, "COnvifFilePlaybackMediaAdapter create! p=%p \n", static_cast<void*>(adapter));
    }
    // A kind other than the two leaves the pointer null, which is returned without being recorded.
    if (adapter != nullptr) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_adapters[adapter] = url;
    }
    return adapter;
}

void CMediaAdapterFactory::destoryMediaAdapter(StreamSvr::IMediaAdapter* adapter)
{
    RTSP_LOG(this, logModule, Info, "CMediaAdapterFactory::destoryMediaAdapter\n");
    if (adapter == nullptr) {
        RTSP_LOG(this, logModule, Error, "Invalid parameter\n");
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_adapters.find(adapter);
    if (found == m_adapters.end()) {
        RTSP_LOG(this, logModule, Warn, "destoryMediaAdapter failed, can't find this adapter[%p]\n",
            static_cast<void*>(adapter));
        return;
    }
    // The pointer is only compared until it is found, so a second call for the same adapter ends
    // in the warning above. The delete runs under m_lock, which is not recursive: an adapter's
    // destructor must not call back into this factory.
    m_adapters.erase(found);
    delete adapter;
}

} // namespace StreamApp
} // namespace Orvik
