/*
 * Plays a cloud recording through an HLS download whose blocks go from streamData through
 * inputData into the play port. A download is known by a key in a process-wide map, and the
 * callbacks look that key up under the map's lock before they touch the player. Codes pass from
 * messageProc to onMessage, which turns them into play results or into the base class's restart
 * and end marks. Closing stops the client; its destruction waits for MSG_Aborted. Seeking reuses
 * the current client or, when there is none, starts a download.
 */
#include "player/player/VXCloudPlayer.h"

#include <chrono>
#include <thread>

#include "base/Utils/Base64.h"
#include "base/Utils/Md5.h"
#include "player/PlayerLog.h"
#include "player/player/HlsHandleMap.h"
#include "window/videowindowmanager/Camera.h"
#include "window/videowindowmanager/IVideoAdapter.h"

namespace Orvik {
namespace Player {

namespace {

const char* const logTag = "CVXCloudPlayer";

HlsHandleMap& handleMap() { return hlsHandleMapOf<CVXCloudPlayer>(); }

std::string md5Hex(const std::string& text)
{
    Utils::CMd5 md5;
    md5.update(text.data(), text.size());
    // 32 hex digits and a terminator.
    char hex[33] = {};
    md5.hex(hex);
    return std::string(hex, 32);
}

} // namespace

// Hashes at most the first 127 characters of the text, puts "QZ:" before the 32 hex digits and
// hashes those 35 characters again. The second digest's 32 digits become 44 Base64 characters,
// which fit the 64-byte buffer, and the first 16 are the key. Those 16 encode just the first 12
// hex digits. A text shorter than 127 characters is used whole.
std::string cloudDecryptKey(const std::string& keyText)
{
    const std::string d2 = md5Hex("QZ:" + md5Hex(keyText.substr(0, 127)));
    char encoded[64] = {};
    Utils::encodeBase64(encoded, reinterpret_cast<const uint8_t*>(d2.data()), static_cast<int32_t>(d2.size()));
    return std::string(encoded, 16);
}

HLSClientParam cloudHlsParam(const CCloudCamera& camera, int key, int timeout, HLSDataCallback onData,
                             HLSMessageCallback onMessage, void* user)
{
    HLSClientParam param{};
    // These pointers lead into the camera's own strings, so they hold only while the camera lives
    // and its strings are unchanged.
    param.url = camera.m3u8Url.c_str();
    param.prefix = camera.slicePrefix.c_str();
    param.seekTime = static_cast<float>(camera.beginTime);
    param.timeout = timeout;
    param.onData = onData;
    param.id = key;
    param.onMessage = onMessage;
    param.user = user;
    param.onLog = &android_log_print;
    param.prefixMode = camera.prefixMode;
    return param;
}

void android_log_print(const char* text) { PLAYER_LOG("HLS", "[Cloud_Log] %s\n\n", text); }

CVXCloudPlayer::~CVXCloudPlayer()
{
    // Its held-back resume reaches the download.
    stopWatermarkTimer();
    // The exchange leaves a racing closeStream with null, so one caller alone stops this client.
    // The entry is marked dead before the player goes away because the callbacks hold a raw
    // pointer to it.
    HLSClientHandle client = m_hlsClient.exchange(nullptr);
    if (client != nullptr) {
        hls_client_stop_download(client);
        markDead();
        PLAYER_LOG(logTag, "destroy\n");
    }
    // The port's callbacks reach this player's own operations.
    detachWindow();
}

int CVXCloudPlayer::getPlayType() { return playTypePlayback; }

bool CVXCloudPlayer::isAsyncResult() { return true; }

int CVXCloudPlayer::getStream()
{
    if (startDownByTime() == 1) {
        return 1;
    }
    // A start that failed at once: nothing else would tell an asynchronous play.
    if (isAsyncPlay()) {
        // Only an asynchronous play is told here; a synchronous caller has the returned 0.
        reportResult(0, 0);
    }
    return 0;
}

void CVXCloudPlayer::markDead() { handleMap().markDead(m_handleKey); }

int CVXCloudPlayer::startDownByTime()
{
    auto* camera = dynamic_cast<CCloudCamera*>(getCamera());
    if (camera == nullptr) {
        PLAYER_LOG(logTag, "get HLS Camera failed!\n");
        return -1;
    }
    PLAYER_LOG(logTag, "URL:%s prefix:%s BeginTime:%d, SeekTime:%d\n", camera->m3u8Url.c_str(),
               camera->slicePrefix.c_str(), camera->beginTime, 0);
    // The key is drawn before the client exists because the parameters carry it as the id that
    // each callback hands back. The callbacks therefore do not depend on m_handleKey, which is
    // stored only after the start.
    const int key = nextHlsHandleKey();
    const HLSClientParam param =
        cloudHlsParam(*camera, key, 86400, &CVXCloudPlayer::streamData, &CVXCloudPlayer::messageProc, this);
    if (camera->bEncrypt) {
        if (camera->decryptKey.empty()) {
            PLAYER_LOG(logTag, "invalid cloud camera!\n");
            return -1;
        }
        const std::string derived = cloudDecryptKey(camera->decryptKey);
        PLAYER_LOG(logTag, "stream need decrypt key\n");
        // Re-armed for each encrypted start, so that a new stream can report its own sign check
        // once. The port gets its key before the client is created, so no block of this download
        // can arrive ahead of it.
        m_signCheckReported = false;
        PLAY_SetSignCheckCallBack(m_port, &CVXCloudPlayer::onCheckDigitalSign, this);
        PLAY_SetDecryptKey(m_port, derived.c_str(), 16);
    } else {
        PLAYER_LOG(logTag, "do not need decrypt  key\n");
    }
    HLSClientHandle client = hls_client_create(&param);
    if (client == nullptr) {
        PLAYER_LOG(logTag, "create hls client handle failed!\n");
        return -1;
    }
    if (!handleMap().startListed(key, client)) {
        PLAYER_LOG(logTag, "start download file failed!\n");
        return -1;
    }
    m_handleKey = key;
    m_hlsClient = client;
    PLAYER_LOG(logTag, "insert handle %p\n\n", static_cast<void*>(client));
    return 1;
}

void CVXCloudPlayer::streamData(const unsigned char* data, unsigned int length, int id, void* user)
{
    auto* player = static_cast<CVXCloudPlayer*>(user);
    HlsHandleMap& map = handleMap();
    std::unique_lock<std::recursive_mutex> lock(map.m_lock);
    for (;;) {
        // Looked up afresh on each pass: while the lock was released, a close may have marked the
        // entry dead or MSG_Aborted may have erased it. The player pointer is used only after this
        // check.
        const HlsHandleEntry* entry = map.find(id);
        if (entry == nullptr || entry->dead || player == nullptr) {
            PLAYER_LOG(logTag,
                       "!!!!!!!!!!!!!!!!Waring: downloader stoped, but callback still come!!!!!!!!!!!!!!!!\n");
            return;
        }
        // inputData refuses blocks in the opening state, so the first block has to move the player
        // to playing.
        if (player->m_state == playStateOpening) {
            player->m_state = playStatePlaying;
        }
        if (player->inputData(data, length) != 0) {
            return;
        }
        // The download outran the watermark: the block waits for room
        // instead of being lost. The map is let go meanwhile so a close can
        // mark the stream dead.
        const long port = player->m_port;
        // Only a full buffer is worth another try; after any other refusal the block is dropped.
        if (port == -1 || PLAY_GetLastError(port) != PLAY_ERR_BUFFER_FULL) {
            return;
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.lock();
    }
}

void CVXCloudPlayer::messageProc(int code, int id, void* user)
{
    PLAYER_LOG(logTag, "rev message type:%d\n\n", code);
    HlsHandleMap& map = handleMap();
    std::lock_guard<std::recursive_mutex> guard(map.m_lock);
    HlsHandleEntry* entry = map.find(id);
    if (entry == nullptr) {
        return;
    }
    // Handled before the dead check, since a closed stream still needs its client destroyed. The
    // entry is erased last because the destroy call reads the handle from it.
    if (code == HLS::MSG_Aborted) {
        PLAYER_LOG(logTag, "call hls_client_destroy\n");
        hls_client_destroy(entry->client);
        map.m_entries.erase(id);
        return;
    }
    PLAYER_LOG(logTag, "message down all %d\n\n", code);
    if (!entry->dead && user != nullptr) {
        // Called with the map lock held, so the entry cannot be marked dead under that lock while
        // the player handles the code.
        static_cast<CVXCloudPlayer*>(user)->onMessage(code, entry->client);
    }
}

void CVXCloudPlayer::onMessage(int code, HLSClientHandle client)
{
    int source = -1;
    switch (code) {
    case HLS::MSG_Error:
        PLAYER_LOG(logTag, "error:%s\n", hls_client_get_error(client));
        source = 0;
        break;
    case HLS::MSG_IndexRead: {
        // A freshly read index begins a new stream: clearing the finished mark lets onFinished
        // report again.
        notifyStreamDataReStart();
        const int duration = hls_client_get_duration(client);
        PLAYER_LOG(logTag, "hls_client_get_duration:%d\n", duration);
        auto* camera = dynamic_cast<CCloudCamera*>(getCamera());
        if (camera != nullptr && camera->prefixMode == 1) {
            Infra::CGuard guard(m_listenerLock);
            if (m_listener != nullptr) {
                m_listener->onFileTime(m_index, 0, duration);
            }
        }
        source = 0;
        break;
    }
    case HLS::MSG_AllFetched:
        // Not reported as a result: the play ends once the decoder has drained, or at once if no
        // data was ever put in.
        notifyStreamDataEnd();
        return;
    case HLS::MSG_SeekFound:
        // Both seek outcomes go out with source 4, which sets them apart from the codes reported
        // with source 0.
        source = 4;
        break;
    case HLS::MSG_SeekNotFound:
        PLAYER_LOG(logTag, "error:%s\n", hls_client_get_error(client));
        source = 4;
        break;
    case 11:
        source = 0;
        break;
    default:
        return;
    }
    PLAYER_LOG(logTag, "send play result [%d,%d]\n\n", code, source);
    reportResult(code, source);
}

void CVXCloudPlayer::onCheckDigitalSign(long, long, long result, void* user)
{
    auto* player = static_cast<CVXCloudPlayer*>(user);
    // The exchange lets the first call through and turns later ones away, even if two arrive
    // together.
    if (player->m_signCheckReported.exchange(true)) {
        return;
    }
    PLAYER_LOG(logTag, "onCheckDigitalSign-%d\n", static_cast<int>(result));
    PLAYER_LOG(logTag, "send play result [%d,%d]\n\n", 11, 0);
    player->reportResult(11, 0);
}

int CVXCloudPlayer::closeStream()
{
    // Taken, not read: of two closes at once (a stop task and the manager's
    // removal) the second stopped a client the first one's stop had freed.
    HLSClientHandle client = m_hlsClient.exchange(nullptr);
    if (client == nullptr) {
        PLAYER_LOG(logTag, "invalid handle!\n");
        return -1;
    }
    PLAYER_LOG(logTag, "hls_client_stop_download call\n\n");
    hls_client_stop_download(client);
    if (getCamera() == nullptr) {
        PLAYER_LOG(logTag, "get HLS Camera failed!\n");
        return -1;
    }
    // The entry stays in the map, marked dead, until messageProc erases it on MSG_Aborted.
    markDead();
    return 0;
}

int CVXCloudPlayer::pauseStream()
{
    // The watermark's pause also comes through here, so this mark does not prove that the user
    // asked. It is set even when the call then fails.
    m_pausedByUser = true;
    HLSClientHandle client = m_hlsClient;
    if (client == nullptr) {
        PLAYER_LOG(logTag, "invalid handle!\n");
        return -1;
    }
    // Once all data has been fetched there is no download left to hold, so this counts as success
    // without calling the client.
    if (isStreamDataEnded()) {
        PLAYER_LOG(logTag, "pauseStream hls is down finished\n\n");
        return 0;
    }
    if (hls_client_pause(client) != 0) {
        PLAYER_LOG(logTag, "pause hls client failed!\n");
        return -1;
    }
    return 0;
}

int CVXCloudPlayer::resumeStream()
{
    m_pausedByUser = false;
    HLSClientHandle client = m_hlsClient;
    if (client == nullptr) {
        PLAYER_LOG(logTag, "invalid handle!\n");
        return -1;
    }
    if (isStreamDataEnded()) {
        PLAYER_LOG(logTag, "resumeStream hls is down finished\n\n");
        return 0;
    }
    if (hls_client_resume(client) != 0) {
        PLAYER_LOG(logTag, "resume hls client failed!\n");
        return -1;
    }
    return 0;
}

int CVXCloudPlayer::seekByTime(int time)
{
    m_streamPlayed = false;
    // A paused port would not show the new position, so either kind of pause is lifted first.
    // resumeStream leaves the watermark's own mark set, and the check further down relies on that.
    if (m_pausedByUser || isWatermarkPaused()) {
        m_pausedByUser = false;
        if (m_state != playStateStopped) {
            PLAY_Pause(m_port, 0);
            m_state = playStatePlaying;
        }
        resumeStream();
    }
    if (getCamera() == nullptr) {
        PLAYER_LOG(logTag, "get HLS Camera failed!\n");
        return -1;
    }
    {
        HlsHandleMap& map = handleMap();
        std::lock_guard<std::recursive_mutex> guard(map.m_lock);
        HlsHandleEntry* entry = map.find(m_handleKey);
        // A dead entry would make the callbacks drop the new position's data. It is revived only
        // while this player still holds a client.
        if (entry != nullptr && m_hlsClient != nullptr) {
            entry->dead = false;
        }
    }
    PLAYER_LOG(logTag, "seekByTime ->%ld\n\n", static_cast<long>(time));
    // The restart reset comes before the client is told: its worker may hand
    // over the new position's data, and even its end, before the seek call
    // returns, and a reset after that would throw the data away and forget
    // the end, leaving the picture frozen.
    StreamPlaybackPlayer::seekByTime(time);
    HLSClientHandle client = m_hlsClient;
    if (client != nullptr) {
        const bool watermarkPaused = isWatermarkPaused();
        if (watermarkPaused) {
            // The earlier resume skips the client if the data had ended. The reset has since
            // cleared that mark, so this one can reach it.
            resumeStream();
        }
        if (hls_client_seek(client, static_cast<float>(time)) != 0) {
            PLAYER_LOG(logTag, "hls_client_seek failed!\n");
            return -1;
        }
        if (watermarkPaused) {
            // Marked only after a successful seek: after a failed one the watermark still counts
            // as paused, and a low buffer can ask for the resume again.
            markWatermarkResumed();
        }
    } else {
        PLAYER_LOG(logTag, "invalid handle by start down\n");
        if (startDownByTime() == -1) {
            return -1;
        }
    }
    PLAYER_LOG(logTag, "hls_client_seek OK!\n\n");
    return 1;
}

int CVXCloudPlayer::startRecord(const char* path, int recorderType) { return startRecordToPath(path, recorderType); }

int CVXCloudPlayer::startRecordToPath(const char* path, int recorderType)
{
    // Checked before the recorder is made: a refused recording leaves no
    // recorder running behind its 0.
    auto* camera = dynamic_cast<CCloudCamera*>(getCamera());
    if (m_state != playStateStopped && camera == nullptr) {
        PLAYER_LOG(logTag, "get HLS Camera failed!\n");
        return 0;
    }
    // The check above guarantees a camera here unless the player is stopped, and then the first
    // condition keeps the pointer from being read.
    if (m_state != playStateStopped && camera->bEncrypt && camera->decryptKey.empty()) {
        PLAYER_LOG(logTag, "invalid cloud camera!\n");
        return 0;
    }
    if (Player::startRecord(path, recorderType) != 1) {
        return 0;
    }
    if (camera == nullptr || !camera->bEncrypt) {
        PLAYER_LOG(logTag, "do not need decrypt  key\n");
        return 1;
    }
    // The recorder gets the same 16-character key that startDownByTime gives the port, and only
    // once the recording has started.
    const std::string derived = cloudDecryptKey(camera->decryptKey);
    setRecordKey(reinterpret_cast<const unsigned char*>(derived.data()), 16);
    return 1;
}

} // namespace Player
} // namespace Orvik
