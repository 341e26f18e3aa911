/*
 * Downloads a cloud camera's recording through an HLS client and feeds the bytes to the recorder
 * held by the base class. startDownByTime creates a client under a fresh key; the client's
 * callbacks look that key up in the shared handle map and reach the obtainer only while its entry
 * is listed and not dead. abort and the destructor mark the entry dead, and the client itself is
 * destroyed later, on its MSG_Aborted message. For an encrypted recording openRecordFile has to
 * come first, because the key goes to the recorder that exists at the start.
 */
#include "player/player/HlsObtainer.h"

#include "player/PlayerLog.h"
#include "player/player/HlsHandleMap.h"
#include "player/player/VXCloudPlayer.h"
#include "window/videowindowmanager/Camera.h"
#include "window/videowindowmanager/IVideoAdapter.h"

namespace Orvik {
namespace Player {

namespace {

const char* const logTag = "CHlsObtainer";

HlsHandleMap& handleMap() { return hlsHandleMapOf<CHlsObtainer>(); }

} // namespace

CHlsObtainer::~CHlsObtainer()
{
    if (m_hlsClient != nullptr) {
        PLAYER_LOG(logTag, "destroy handle in destruction %p\n\n", static_cast<void*>(m_hlsClient));
        // A manager that did not abort first: nothing may reach this obtainer any more.
        handleMap().markDead(m_handleKey);
        // The entry stays listed, so that hlsMessageProc can still find the client and destroy it.
        // markDead comes before this and waits for a callback running on another thread, so the
        // base destructor can then delete the recorder.
        hls_client_stop_download(m_hlsClient);
        m_hlsClient = nullptr;
        PLAYER_LOG(logTag, "destroy\n");
    }
}

bool CHlsObtainer::startDownload()
{
    startDownByTime();
    return true;
}

int CHlsObtainer::startDownByTime()
{
    auto* camera = dynamic_cast<CCloudCamera*>(m_camera);
    if (camera == nullptr) {
        PLAYER_LOG(logTag, "get HLS Camera failed!\n");
        return -1;
    }
    PLAYER_LOG(logTag, "URL:%s prefix:%s BeginTime:%d, SeekTime:%d\n", camera->m3u8Url.c_str(),
               camera->slicePrefix.c_str(), camera->beginTime, 0);
    // Drawn before the parameters are built, since the callbacks get it back as their id.
    const int key = nextHlsHandleKey();
    const HLSClientParam param = cloudHlsParam(*camera, key, camera->downloadTimeout, &CHlsObtainer::hlsStreamData,
                                               &CHlsObtainer::hlsMessageProc, this);
    if (camera->bEncrypt) {
        if (camera->decryptKey.empty()) {
            PLAYER_LOG(logTag, "invalid cloud camera!\n");
            return -1;
        }
        const std::string derived = cloudDecryptKey(camera->decryptKey);
        PLAYER_LOG(logTag, "stream need decrypt key\n");
        if (m_recorder != nullptr) {
            m_recorder->setEncryptKey(reinterpret_cast<const unsigned char*>(derived.data()), 16);
        }
    } else {
        PLAYER_LOG(logTag, "do not need decrypt  key\n");
    }
    HLSClientHandle client = hls_client_create(&param);
    if (client == nullptr) {
        PLAYER_LOG(logTag, "create hls client handle failed!\n");
        return -1;
    }
    HlsHandleMap& map = handleMap();
    // On failure startListed has already unlisted and destroyed the client, so nothing is left to
    // free and the members keep their old values.
    if (!map.startListed(key, client)) {
        PLAYER_LOG(logTag, "start download file failed!\n");
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(map.m_lock);
        PLAYER_LOG(logTag, "current handleMap in callback %d, %d, %p\n\n", key, static_cast<int>(map.m_entries.size()),
                   static_cast<void*>(this));
    }
    m_handleKey = key;
    m_hlsClient = client;
    PLAYER_LOG(logTag, "insert handle %p\n\n", static_cast<void*>(client));
    PLAYER_LOG(logTag, "insert this ptr %p\n\n", static_cast<void*>(this));
    return 1;
}

// The key is 0 until a start succeeds and real keys begin at 1, so an earlier abort finds no entry
// and changes nothing.
void CHlsObtainer::abort() { handleMap().markDead(m_handleKey); }

void CHlsObtainer::hlsStreamData(const unsigned char* data, unsigned int length, int id, void* user)
{
    HlsHandleMap& map = handleMap();
    // Held until the block is recorded and reported, so markDead on another thread cannot return
    // halfway through.
    std::lock_guard<std::recursive_mutex> guard(map.m_lock);
    const HlsHandleEntry* entry = map.find(id);
    if (entry == nullptr || entry->dead || user == nullptr) {
        PLAYER_LOG(logTag, "!!!!!!!!!!!!!!!!Waring: downloader stoped, but callback still come!!!!!!!!!!!!!!!!\n");
        return;
    }
    auto* obtainer = static_cast<CHlsObtainer*>(user);
    if (obtainer->inputData(data, length) && obtainer->m_listener != nullptr) {
        obtainer->notifyReceiveData(obtainer->m_index, static_cast<int>(length));
    }
}

void CHlsObtainer::hlsMessageProc(int code, int id, void* user)
{
    PLAYER_LOG(logTag, "rev message type:%d\n\n", code);
    PLAYER_LOG(logTag, "this ptr in calback%p\n\n", user);
    HlsHandleMap& map = handleMap();
    std::lock_guard<std::recursive_mutex> guard(map.m_lock);
    HlsHandleEntry* entry = map.find(id);
    if (entry == nullptr) {
        return;
    }
    for (const auto& listed : map.m_entries) {
        PLAYER_LOG(logTag, "current handleMap in callback %p, %d, %p\n\n", static_cast<void*>(listed.second.client),
                   listed.first, user);
    }
    // Handled ahead of the dead check and without touching user: the obtainer may be gone by now,
    // but its client must still be destroyed. entry is invalid after the erase.
    if (code == HLS::MSG_Aborted) {
        PLAYER_LOG(logTag, "call hls_client_destroy\n");
        PLAYER_LOG(logTag, "destroy handle in callback %p\n\n", static_cast<void*>(entry->client));
        hls_client_destroy(entry->client);
        map.m_entries.erase(id);
        return;
    }
    if (!entry->dead && user != nullptr) {
        static_cast<CHlsObtainer*>(user)->onMessage(code, entry->client);
    }
}

void CHlsObtainer::onMessage(int code, HLSClientHandle client)
{
    if (code > HLS::MSG_TimedOut || code == HLS::MSG_Resumed) {
        return;
    }
    int source = 5;
    if (code == HLS::MSG_Error || code == HLS::MSG_SeekNotFound) {
        PLAYER_LOG(logTag, "error:%s\n", hls_client_get_error(client));
    }
    // Seek outcomes go out with source 4, other messages with 5.
    if (code == HLS::MSG_SeekFound || code == HLS::MSG_SeekNotFound) {
        source = 4;
    }
    PLAYER_LOG(logTag, "send play result [%d,%d]\n\n", code, source);
    reportResult(m_index, code, source);
}

} // namespace Player
} // namespace Orvik
