// Chooses the media adapter of a session by its URL: the MIKEY adapter for
// "encrypt=1", the ONVIF file-playback adapter for token playback URLs; and
// deletes the adapters it made.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "streamsvr/transport/mediaadapter/MediaAdapter.h"

namespace Orvik {
namespace StreamApp {

// Any thread; m_lock guards the map.
class CMediaAdapterFactory {
public:
    enum Kind { kindPlayback = 0, kindEncrypt = 1 };

    static CMediaAdapterFactory* instance();

    // A new adapter of the kind for the URL, or null when the URL does not
    // ask for that kind.
    StreamSvr::IMediaAdapter* createMediaAdapter(const char* url, int kind);
    // Deletes an adapter this factory made; others are left alone.
    void destoryMediaAdapter(StreamSvr::IMediaAdapter* adapter);

private:
    CMediaAdapterFactory() = default;

    std::mutex m_lock;
    std::map<StreamSvr::IMediaAdapter*, std::string> m_adapters;
};

} // namespace StreamApp
} // namespace Orvik
