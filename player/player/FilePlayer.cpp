#include "player/player/FilePlayer.h"

#include <cstdio>
#include <thread>

#include "player/PlayerLog.h"
#include "window/videowindowmanager/Camera.h"
#include "window/videowindowmanager/IVideoAdapter.h"

namespace Orvik {
namespace Player {

using Infra::CGuard;

namespace {

const char* const logTag = "FilePlayer";

// Marks the port lock's holder, which may wait for the file callbacks.
class CBusyMark {
public:
    explicit CBusyMark(std::atomic<bool>& busy) : m_busy(busy) { m_busy = true; }
    ~CBusyMark() { m_busy = false; }
    CBusyMark(const CBusyMark&) = delete;
    CBusyMark& operator=(const CBusyMark&) = delete;

private:
    std::atomic<bool>& m_busy;
};

} // namespace

FilePlayer::~FilePlayer()
{
    stop();
    // A file end that stopped the port itself may still be telling the
    // listener (which must not destroy the player it is told about).
    while (m_endReports.load() > 0) {
        std::this_thread::yield();
    }
}

int FilePlayer::getPlayType() { return playTypeFile; }

bool FilePlayer::isAsyncResult() { return false; }

void FilePlayer::attachWindow(void* window) { m_window = window; }

void FilePlayer::detachWindow() { m_window = nullptr; }

bool FilePlayer::isMp4()
{
    auto* camera = dynamic_cast<CFileCamera*>(getCamera());
    return camera != nullptr && camera->filePath.find(".mp4") != std::string::npos;
}

void FilePlayer::setFileCallbacks(long port, bool on)
{
    PLAY_SetFileTimeCallBack(port, on ? &FilePlayer::onFileTime : nullptr, on ? this : nullptr);
    PLAY_SetFileEndCallBack(port, on ? &FilePlayer::onFileEnd : nullptr, on ? this : nullptr);
    PLAY_SetDecodeCallBack(port, on ? &Player::onDecodeInfo : nullptr, on ? this : nullptr);
    PLAY_SetFileIndexCallBack(port, on ? &FilePlayer::onFileIndex : nullptr, on ? this : nullptr);
}

int FilePlayer::play()
{
    CGuard guard(m_portLock);
    if (m_state == playStatePlaying) {
        return 0;
    }
    if (m_port != -1) {
        // Paused, or a bad file: the port held would be lost.
        CBusyMark busy(m_portBusy);
        stopInside();
    }
    long port = -1;
    if (PLAY_GetFreePort(&port) == 0) {
        PLAYER_LOG(logTag, "PLAY_GetFreePort fail\n");
        printf("PLAY_GetFreePort fail\n");
        return 0;
    }
    setFileCallbacks(port, true);
    PLAY_SetFisheyeInfoCallBack(port, &Player::onFisheyeInfo, this);
    auto* camera = dynamic_cast<CFileCamera*>(getCamera());
    const std::string path = camera != nullptr ? camera->filePath : std::string();
    PLAYER_LOG(logTag, "fileName=%s\n", path.c_str());
    if (PLAY_OpenFile(port, path.c_str()) == 0) {
        PLAYER_LOG(logTag, "PLAY_OpenFile fail\n");
        PLAY_ReleasePort(port);
        return 0;
    }
    // Callbacks may come as soon as the port plays: a bad file's report,
    // which stops the player, can come before PLAY_Play returns, so the
    // playing state is set before it.
    m_port = port;
    m_finished = false;
    m_state = playStatePlaying;
    if (PLAY_Play(port, m_window) == 0) {
        PLAYER_LOG(logTag, "PLAY_Play fail\n");
        m_state = playStateStopped;
        m_port = -1;
        setFileCallbacks(port, false);
        PLAY_CloseFile(port);
        PLAY_ReleasePort(port);
        return 0;
    }
    return 1;
}

int FilePlayer::stop()
{
    CGuard guard(m_portLock);
    CBusyMark busy(m_portBusy);
    return stopInside();
}

int FilePlayer::stopInside()
{
    // Once stopped, a recording could neither end nor give its file back.
    stopRecordInside(0);
    const long port = m_port;
    if (port == -1) {
        return 0;
    }
    setPlaySpeed(1.0f);
    setFileCallbacks(port, false);
    PLAY_SetFisheyeInfoCallBack(port, nullptr, nullptr);
    PLAY_CleanScreen(port, 0.0f, 0.0f, 0.0f, 255.0f, 0);
    const int stopped = PLAY_Stop(port);
    const int closed = PLAY_CloseFile(port);
    PLAY_ReleasePort(port);
    m_port = -1;
    if (stopped == 0 || closed == 0) {
        PLAYER_LOG(logTag, "stop port %ld failed\n", port);
        return 0;
    }
    m_state = playStateStopped;
    return 1;
}

int FilePlayer::seekByTime(int t)
{
    CGuard guard(m_portLock);
    CBusyMark busy(m_portBusy);
    if (m_state != playStateStopped) {
        PLAY_Pause(m_port, 0);
        m_state = playStatePlaying;
    }
    const long port = m_port;
    if (port == -1) {
        return 0;
    }
    setFileCallbacks(port, false);
    int result = 0;
    if (isMp4()) {
        const uint32_t total = static_cast<uint32_t>(m_totalTime);
        const float position =
            total == 0 ? 0.0f : static_cast<float>(static_cast<double>(static_cast<uint32_t>(t)) / total);
        result = PLAY_SetPlayPos(port, position);
    }
    setFileCallbacks(port, true);
    return result;
}

void FilePlayer::onFileTime(long, long begin, long end, void* user)
{
    auto* player = static_cast<FilePlayer*>(user);
    PLAYER_LOG(logTag, "FilePlayer_FileTimeDoneCBFun:%ld:%ld\n", begin, end);
    auto* camera = dynamic_cast<CFileCamera*>(player->getCamera());
    if (camera == nullptr || camera->filePath.empty() || player->isMp4()) {
        return;
    }
    player->reportRange(static_cast<int32_t>(begin), static_cast<int32_t>(end));
}

void FilePlayer::onFileIndex(long port, void* user)
{
    auto* player = static_cast<FilePlayer*>(user);
    player->m_totalTime = PLAY_GetFileTotalTime(port);
    player->reportRange(0, player->m_totalTime);
}

void FilePlayer::reportRange(int32_t begin, int32_t end)
{
    m_fileBegin = begin;
    m_fileEnd = end;
    CGuard guard(m_listenerLock);
    if (begin != 0 || end != 0) {
        if (m_listener != nullptr) {
            m_listener->onFileTime(m_index, begin, end);
        }
        return;
    }
    // Stopped before the report: a listener told of the bad file sees it so.
    m_state = playStateStopped;
    if (m_listener != nullptr) {
        m_listener->onBadFile(m_index);
    }
}

void FilePlayer::onFileEnd(long port, void* user)
{
    auto* player = static_cast<FilePlayer*>(user);
    printf("FilePlayer onFilePlayEnd\n");
    for (;;) {
        if (player->m_portLock.tryLock()) {
            // A stop that ran before this callback took the lock left the port.
            const bool held = player->m_port == port;
            if (held) {
                player->stopInside();
                ++player->m_endReports;
            }
            player->m_portLock.unlock();
            if (!held) {
                return;
            }
            break;
        }
        if (player->m_portBusy) {
            // The holder waits for this callback: the file end is its to handle.
            return;
        }
        std::this_thread::yield();
    }
    {
        CGuard guard(player->m_listenerLock);
        if (player->m_listener != nullptr) {
            player->m_listener->onPlayFinished(player->m_index);
        }
    }
    // The last touch of the player: a destructor waiting for it may free it now.
    --player->m_endReports;
}

} // namespace Player
} // namespace Orvik
