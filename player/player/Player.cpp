/*
 * Drives one port of the play library for one video window. attachWindow takes a port, opens its
 * stream, installs the callbacks and starts drawing; detachWindow takes all of that down again. In
 * between, many operations are refused while m_state is stopped or m_port is -1. The library's
 * callbacks get the player as their user pointer and turn frames into time, size and fisheye
 * reports and stream data into recorded bytes. The listener is called under m_listenerLock, and
 * the recorder is used under m_recorderLock.
 */
#include "player/player/Player.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "player/PlayerLog.h"
#include "player/recorder/RecorderFactory.h"
#include "window/videowindowmanager/Camera.h"
#include "window/videowindowmanager/IVideoAdapter.h"

namespace Orvik {
namespace Player {

using Infra::CGuard;

namespace {

const char* const logTag = "Player";
const char* const okTag = "Test";

// Stream buffer sizes in bytes: 16 MiB, 2 MiB and 100 KiB.
const unsigned long playbackBuffer = 16777216;
const unsigned long liveBuffer = 2097152;
const unsigned long lowMemoryBuffer = 102400;

// The frame's local calendar time in seconds since 1970.
int32_t calendarSeconds(const PLAY_FRAME_INFO& info)
{
    // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2. The -1 in
    // tm_isdst lets mktime work out for itself whether daylight saving time applies.
    struct tm local = {};
    local.tm_year = info.wYear - 1900;
    local.tm_mon = info.wMonth - 1;
    local.tm_mday = info.wDay;
    local.tm_hour = info.wHour;
    local.tm_min = info.wMinute;
    local.tm_sec = info.wSecond;
    local.tm_isdst = -1;
    // With TZ unset the C library reloads its zone name at every call, under
    // a lock of its own the thread checker cannot see; one lock here orders
    // the decode threads' calls for it too.
    static std::mutex zoneLock;
    std::lock_guard<std::mutex> guard(zoneLock);
    return static_cast<int32_t>(mktime(&local));
}

} // namespace

Player::Player()
{
    m_fisheyeView.viewWidth = 500;
    m_fisheyeView.viewHeight = 500;
    m_fisheyeView.parameters = m_fisheyeParameters;
    m_fisheyeInfo.preset = 23;
    // Points into this same object, so the block and its copies are usable only as long as the
    // player lives.
    m_fisheyeInfo.view = &m_fisheyeView;
}

Player::~Player()
{
    PLAYER_LOG(logTag, "delete player, %s\n", toString().c_str());
    // A port left attached would call back into a deleted player.
    if (m_attached) {
        // Comes before the camera is deleted, because decodeInfo reads m_camera. Inside this
        // destructor the virtual onWindowDetached resolves to Player's own version; a subclass
        // that needs its override to run must detach in its own destructor.
        detachWindow();
    }
    delete m_camera;
    m_camera = nullptr;
    CGuard guard(m_listenerLock);
    m_listener = nullptr;
    m_asyncPlay = false;
}

void Player::setAsyncPlay(bool async) { m_asyncPlay = async; }

bool Player::isAsyncPlay() { return m_asyncPlay; }

void Player::setNetworkWaitTime(int ms) { m_networkWaitTime = ms; }

void Player::setIndex(int index) { m_index = index; }

int Player::getIndex() { return m_index; }

void Player::setCamera(CCamera* camera)
{
    // Setting the camera already held must not delete it.
    if (camera != m_camera) {
        delete m_camera;
    }
    m_camera = camera;
}

CCamera* Player::getCamera() { return m_camera; }

void Player::setListener(IVideoAdapter* listener)
{
    CGuard guard(m_listenerLock);
    m_listener = listener;
}

IVideoAdapter* Player::getListener()
{
    CGuard guard(m_listenerLock);
    return m_listener;
}

void Player::removeListener()
{
    // Reports hold this lock for the whole listener call, so taking it waits for one under way on
    // another thread, and later ones see null.
    CGuard guard(m_listenerLock);
    m_listener = nullptr;
}

void Player::attachWindow(void* window)
{
    if (m_attached) {
        PLAYER_LOG(logTag, "attachWindow already\n\n");
        return;
    }
    CGuard guard(m_portLock);
    long port = -1;
    if (PLAY_GetFreePort(&port) == 0) {
        PLAYER_LOG(logTag, "PLAY_GetFreePort fail\n\n");
        return;
    }
    const bool lowMemory = m_camera != nullptr && m_camera->lowMemory != 0;
    if (lowMemory) {
        PLAY_SetMemMinimized(port);
    }
    const bool playback = getPlayType() == playTypePlayback;
    // Low memory wins over the play type: 100 KiB for both. Otherwise playback gets 16 MiB and
    // everything else 2 MiB.
    unsigned long buffer = lowMemory ? lowMemoryBuffer : liveBuffer;
    if (playback) {
        buffer = lowMemory ? lowMemoryBuffer : playbackBuffer;
    } else {
        PLAY_SetRealTimeParams(port, 240, 0, 2000, 0);
    }
    const int opened = PLAY_OpenStream(port, nullptr, 0, buffer);
    PLAY_SetStreamMode(port, playback ? PLAY_STREAM_PLAYBACK : PLAY_STREAM_LIVE);
    if (opened == 0) {
        PLAYER_LOG(logTag, "play open stream fail\n\n");
        // The stream did not open, so only the port has to be given back.
        PLAY_ReleasePort(port);
        return;
    }
    // The upper threshold is twice the lower one: a wait time of 500 gives 500 and 1000.
    PLAY_SetWaitThreshold(port, m_networkWaitTime, 2 * m_networkWaitTime);
    // Installed before PLAY_Play so that the first frames are not missed. The port now holds a raw
    // pointer to this player, so the callbacks have to be cleared before the player goes.
    PLAY_SetDecodeCallBack(port, &Player::onDecodeInfo, this);
    PLAY_SetStreamDataCallBack(port, &Player::onStreamData, this);
    PLAY_SetFisheyeInfoCallBack(port, &Player::onFisheyeInfo, this);
    if (PLAY_Play(port, window) == 0) {
        PLAYER_LOG(logTag, "PLAY_Play fail\n\n");
        // Undoes the steps in reverse, so that a failed attach leaves no callback, stream or port
        // behind.
        clearCallbacks(port);
        PLAY_CloseStream(port);
        PLAY_ReleasePort(port);
        return;
    }
    if (m_camera != nullptr && m_camera->largePicture != 0) {
        PLAYER_LOG(logTag, "EnableLargePicAdjustment\n\n");
        PLAY_SetLargePicture(port, 2);
    }
    PLAY_CleanScreen(port, 0.0f, 0.0f, 0.0f, 255.0f, 0);
    // The members are set only after every step that can fail, so a failed attach leaves
    // m_attached false and the call can be repeated. The state stays stopped: attaching alone does
    // not let pause, recording or zoom through.
    m_port = port;
    onWindowAttached(window);
    m_playSpeed = 1.0f;
    m_window = window;
    m_attached = true;
    m_streamPlayed = false;
    m_state = playStateStopped;
    PLAYER_LOG(okTag, "attachWindow ok, port = %ld, this=%p\n", port, static_cast<void*>(this));
    PLAYER_LOG(logTag, "attachWindow OK\n\n");
}

void Player::clearCallbacks(long port)
{
    PLAY_SetDecodeCallBack(port, nullptr, nullptr);
    PLAY_SetStreamDataCallBack(port, nullptr, nullptr);
    PLAY_SetFisheyeInfoCallBack(port, nullptr, nullptr);
}

void Player::detachWindow()
{
    if (!m_attached) {
        PLAYER_LOG(logTag, "detachWindow -> allready detached, so return\n");
        return;
    }
    CGuard guard(m_portLock);
    const long port = m_port;
    PLAY_ChangeWindow(port, nullptr);
    // The callbacks go before the recorder and the stream they work with.
    clearCallbacks(port);
    // Tells the listener about the stop, but only if the state is not stopped. The block below
    // finishes a remaining file without a report.
    stopRecordInside(0);
    {
        // A recording the state gate kept from stopping still owns its file.
        CGuard recorderGuard(m_recorderLock);
        if (m_recorder != nullptr) {
            m_recorder->stopRecord();
            delete m_recorder;
            m_recorder = nullptr;
        }
        m_recording = false;
    }
    PLAY_CleanScreen(port, 0.0f, 0.0f, 0.0f, 255.0f, 0);
    // A failure here or below is only logged; the teardown goes on, so that the port is still
    // released.
    if (PLAY_Stop(port) == 0) {
        PLAYER_LOG(logTag, "detach:PLAYStop(%ld) NG\n", port);
    }
    if (m_window != nullptr) {
        onWindowDetached(m_window);
        m_window = nullptr;
    }
    if (PLAY_CloseStream(port) == 0) {
        PLAYER_LOG(logTag, "detach:PLAYCloseStream(%ld) NG\n", port);
    }
    if (PLAY_ReleasePort(port) == 0) {
        PLAYER_LOG(logTag, "detach:PLAYReleasePort(%ld) NG\n", port);
    }
    PLAYER_LOG(okTag, "detachWindow ok, port = %ld, this=%p\n", port, static_cast<void*>(this));
    // The -1 turns later calls such as refreshDisplay, clearBuffers and onViewSizeChange into
    // no-ops.
    m_port = -1;
    m_state = playStateStopped;
    m_attached = false;
    m_streamPlayed = false;
    m_decoderBufferEmpty = false;
    m_anyDataInput = false;
    PLAYER_LOG(logTag, "detachWindow OK\n\n");
}

int Player::seekByTime(int) { return 1; }

int Player::pause()
{
    if (m_state == playStateStopped) {
        return 0;
    }
    const int result = PLAY_Pause(m_port, 1);
    m_state = playStatePaused;
    return result;
}

int Player::resume()
{
    if (m_state == playStateStopped) {
        return 0;
    }
    const int result = PLAY_Pause(m_port, 0);
    m_state = playStatePlaying;
    return result;
}

int Player::runPortCommand()
{
    if (m_state == playStateStopped) {
        return 1;
    }
    // While this is set, time and size reports pass false as their last argument, so the listener
    // can tell those caused by the command from those of normal play.
    m_inPortCommand = true;
    const int result = PLAY_PortCommand(m_port);
    m_inPortCommand = false;
    return result;
}

void Player::playNormal()
{
    if (m_state == playStateStopped) {
        return;
    }
    PLAY_Play(m_port, m_window);
    m_playSpeed = 1.0f;
}

int Player::openAudio()
{
    if (m_state == playStateStopped) {
        return 0;
    }
    return PLAY_PlaySound(m_port);
}

int Player::closeAudio()
{
    if (m_state == playStateStopped) {
        return 0;
    }
    // Names no port, unlike PLAY_PlaySound, so the call is not tied to this player's port.
    return PLAY_StopSound();
}

bool Player::isRecording() { return m_recording; }

int Player::snapPic(const char* path)
{
    if (m_state == playStateStopped) {
        return 0;
    }
    return PLAY_Snapshot(m_port, path, 1);
}

int Player::startRecord(const char* path, int recorderType)
{
    if (m_state == playStateStopped) {
        return 0;
    }
    CGuard guard(m_recorderLock);
    // A second recorder would take the first one's place, which would never be stopped: its file left unfinished.
    if (m_recorder != nullptr) {
        return 0;
    }
    IRecorder* recorder = RecorderFactory::createRecorder(recorderType);
    if (recorder == nullptr || !recorder->startRecord(path)) {
        delete recorder;
        return 0;
    }
    // Published only once its file is open. recordStreamData looks at m_recording first, so the
    // recorder has to be in place before that flag is set.
    m_recorder = recorder;
    m_recording = true;
    return 1;
}

int Player::setRecordKey(const unsigned char* key, int length)
{
    if (m_state == playStateStopped) {
        return 0;
    }
    CGuard guard(m_recorderLock);
    // Needs a recording already started by startRecord. The negative check has to precede the
    // cast, which would turn -1 into 4294967295.
    if (m_recorder == nullptr || length < 0) {
        return 0;
    }
    return m_recorder->setEncryptKey(key, static_cast<unsigned int>(length)) ? 1 : 0;
}

int Player::stopRecord() { return stopRecordInside(0) ? 1 : 0; }

// Finishes the recording and then tells the listener, with reason 0 for a requested stop and 1 for
// a failed write. recordStreamData calls this with m_recorderLock held, so that lock has to be
// re-entrant.
bool Player::stopRecordInside(int reason)
{
    bool result = false;
    {
        CGuard guard(m_recorderLock);
        if (m_state == playStateStopped || !m_recording) {
            return false;
        }
        // Cleared under the lock, so that of two stops at once only one finishes the file and
        // reports it; the other returns false.
        m_recording = false;
        IRecorder* recorder = m_recorder;
        m_recorder = nullptr;
        if (recorder != nullptr) {
            result = recorder->stopRecord();
            delete recorder;
        }
    }
    CGuard guard(m_listenerLock);
    if (m_listener != nullptr) {
        PLAYER_LOG(logTag, "listener->onRecordStop, %s\n", toString().c_str());
        m_listener->onRecordStop(m_index, reason);
    }
    return result;
}

int Player::getPlayTime() { return m_lastTime; }

// Pulls a picture dragged too far back to its edge. At scale s the offset may reach s - 1 either
// way: with s = 2 and tx = 1.5, s - |tx| is 0.5, so it moves by 1 - 1.5 = -0.5, back to 1.0. The
// result looks at the horizontal axis alone and is true while the overshoot is at most 0.4; here
// it is 0.5, hence false.
bool Player::adjustTranslate()
{
    const long port = m_port;
    const float s = PLAY_GetScale(port, 0);
    const float tx = PLAY_GetTranslateX(port, 0);
    const float ty = PLAY_GetTranslateY(port, 0);
    const float m = s - 1.0f;
    const bool result = s - std::fabs(tx) >= 0.6f;
    if (s - std::fabs(tx) < 1.0f) {
        translate(tx < 0 ? std::fabs(tx) - m : m - tx, 0.0f);
    }
    if (s - std::fabs(ty) < 1.0f) {
        translate(0.0f, ty < 0 ? std::fabs(ty) - m : m - ty);
    }
    return result;
}

bool Player::updateEdgeState()
{
    const long port = m_port;
    const float s = PLAY_GetScale(port, 0);
    if (!m_streamPlayed || s == 1.0f) {
        return false;
    }
    const float tx = PLAY_GetTranslateX(port, 0);
    // At the edge means that s - |tx| lies within 0.1 of 1. With s = 2, an offset of 0.95 gives
    // 1.05 and counts; 0.5 gives 1.5 and does not. At scale 1, or before any stream has played,
    // the flag keeps its last value.
    m_atHorizontalEdge = std::fabs((s - std::fabs(tx)) - 1.0f) < 0.1f;
    return true;
}

void Player::translate(float dx, float dy)
{
    if (m_state == playStateStopped) {
        return;
    }
    const long port = m_port;
    const float s = PLAY_GetScale(port, 0);
    const float tx = PLAY_GetTranslateX(port, 0);
    const float ty = PLAY_GetTranslateY(port, 0);
    // No further out where the picture's edge already lies inside the view.
    if (s - std::fabs(ty) < 1.0f && ty * dy > 0) {
        // A positive product means that the move goes further the way the picture is already
        // shifted. With s = 2 and ty = 1.2, a dy of 0.1 is dropped while -0.1 passes, which is
        // what lets adjustTranslate move back inwards.
        dy = 0.0f;
    }
    // Once updateEdgeState has set m_atHorizontalEdge this limit is lifted, so the picture can be
    // pulled past its side edge until adjustTranslate brings it back.
    if (!m_atHorizontalEdge && s - std::fabs(tx) < 1.0f && tx * dx > 0) {
        dx = 0.0f;
    }
    PLAY_Translate(port, dx, dy, 0);
    PLAY_RefreshDisplay(port);
}

float Player::getTranslateX()
{
    if (m_state == playStateStopped) {
        return -1.0f;
    }
    return PLAY_GetTranslateX(m_port, 0);
}

float Player::getTranslateY()
{
    if (m_state == playStateStopped) {
        return -1.0f;
    }
    return PLAY_GetTranslateY(m_port, 0);
}

void Player::scale(float factor)
{
    if (m_state == playStateStopped) {
        return;
    }
    const long port = m_port;
    // factor multiplies the current scale. At scale 2 with a maximum of 2.5, a factor of 1.5 would
    // give 3, so the whole step is dropped rather than cut to the maximum.
    if (PLAY_GetScale(port, 0) * factor > m_maxScale) {
        return;
    }
    PLAY_Scale(port, factor, 0);
    PLAY_RefreshDisplay(port);
}

float Player::getScale()
{
    if (m_state == playStateStopped) {
        return -1.0f;
    }
    return PLAY_GetScale(m_port, 0);
}

void Player::setMaxScale(float maxScale) { m_maxScale = maxScale; }

void Player::setState(PlayState state) { m_state = state; }

PlayState Player::getState() { return m_state; }

int Player::setIdentity()
{
    if (m_state == playStateStopped) {
        return 0;
    }
    return PLAY_SetIdentity(m_port, 0);
}

void Player::reInitView(void* window)
{
    if (m_port != -1) {
        PLAY_ChangeWindow(m_port, window);
    }
}

void Player::onViewSizeChange(int width, int height)
{
    if (m_port == -1) {
        PLAYER_LOG("surface", "Player::onViewSizeChange[port==-1] width=%d, height=%d, %s\n\n", width, height,
                   toString().c_str());
        return;
    }
    PLAYER_LOG("surface", "Player::onViewSizeChange width=%d, height=%d, %s\n\n", width, height, toString().c_str());
    PLAY_ViewResolutionChanged(m_port, width, height, 0);
}

void Player::refreshDisplay()
{
    if (m_port != -1) {
        PLAY_RefreshDisplay(m_port);
    }
}

void Player::clearBuffers()
{
    const long port = m_port;
    if (port == -1) {
        return;
    }
    for (int kind = 1; kind <= 4; ++kind) {
        PLAY_ResetBuffer(port, kind);
    }
    m_anyDataInput = false;
}

// Hooks for subclasses: attachWindow calls this one once the port plays, detachWindow calls the
// next one before the stream closes. Both ignore the answer.
bool Player::onWindowAttached(void*) { return true; }

bool Player::onWindowDetached(void*) { return true; }

void Player::setIntParam(int key, int value) { m_intParams[key] = value; }

int Player::getIntParam(int key)
{
    // find instead of [] keeps a query from adding the key. An unset key and one set to 0 both
    // answer 0.
    auto found = m_intParams.find(key);
    return found == m_intParams.end() ? 0 : found->second;
}

float Player::getPlaySpeed() { return m_playSpeed; }

int Player::setPlaySpeed(float speed)
{
    if (m_state == playStateStopped) {
        return 0;
    }
    const int result = PLAY_SetSpeed(m_port, speed);
    // Changed only on success, so getPlaySpeed keeps giving the last speed the library accepted.
    if (result != 0) {
        m_playSpeed = speed;
    }
    return result;
}

bool Player::hasStreamPlayed() { return m_streamPlayed; }

std::string Player::toString()
{
    // Also called from reports that already hold m_listenerLock, so that lock has to be
    // re-entrant.
    CGuard guard(m_listenerLock);
    char text[1024];
    snprintf(text, sizeof(text), "this:%p index:%d listener:%p", static_cast<void*>(this), m_index,
             static_cast<void*>(m_listener));
    return text;
}

void Player::cleanScreen() { PLAY_CleanScreen(m_port, 0.0f, 0.0f, 0.0f, 255.0f, 0); }

void Player::setWindowVisible(bool visible) { m_windowVisible = visible; }

bool Player::setVolume(int volume)
{
    if (m_state == playStateStopped) {
        return false;
    }
    // The library takes 16 bits, so the volume has to lie between 0 and 65535.
    return PLAY_SetVolume(m_port, static_cast<uint16_t>(volume)) != 0;
}

uint16_t Player::getVolume()
{
    if (m_state == playStateStopped) {
        return 0;
    }
    return PLAY_GetVolume(m_port);
}

bool Player::enableFishEye()
{
    const long port = m_port;
    {
        std::lock_guard<std::mutex> lock(m_fisheyeLock);
        // The capable flag is set by onFisheyeInfo, so enabling is refused until the stream has
        // delivered a fisheye report.
        if (port == -1 || !m_fisheyeCapable) {
            return false;
        }
    }
    PLAYER_LOG(logTag, "enableFishEye\n");
    if (PLAY_FisheyeEnable(port) == 0) {
        PLAYER_LOG(logTag, "enableFishEye error!\n");
        return false;
    }
    // The query fills a copy: the fisheye-info callback may write the block
    // meanwhile, and the library is not called with the lock held.
    FisheyeInfoBlock block = getFisheyeInfo();
    PLAY_FisheyeGetInfo(port, 0, &block.info);
    const PLAY_FISHEYE_INFO info = block.info;
    {
        std::lock_guard<std::mutex> lock(m_fisheyeLock);
        // Copies back the queried geometry alone; the block's other fields stay as they are.
        m_fisheyeInfo.info = info;
    }
    PLAYER_LOG(logTag, "Fish_Info:mss.w=%d,mss.h=%d,orgX=%d,orgY=%d,radius=%d\n", info.nWidth, info.nHeight,
               info.nOriginX, info.nOriginY, info.nRadius);
    m_fisheyeOn = true;
    return true;
}

void Player::disableFishEye()
{
    const long port = m_port;
    if (port == -1) {
        return;
    }
    PLAYER_LOG(logTag, "disableFishEye\n");
    if (PLAY_FisheyeDisable(port) != 0) {
        // Cleared only when the library agrees, so after a failure touches still count as fisheye
        // moves.
        m_fisheyeOn = false;
    } else {
        PLAYER_LOG(logTag, "disableFishEye error!\n");
    }
}

bool Player::fishEyeBegin(float x, float y)
{
    if (m_port == -1 || m_state == playStateStopped || !m_fisheyeOn) {
        return false;
    }
    m_touchX = x;
    m_touchY = y;
    printf("fishEyeBegin, cor=(%f,%f)\n", x, y);
    return true;
}

// Turns one touch move into a zoom or a rotation, measured from the previous point, which
// fishEyeBegin or the last call stored. From (100,100) to (103,120) the slope is about 6.7, so it
// zooms out, with the 20 capped to 8. From (100,100) to (110,104) the slope is 0.4, so it rotates
// by 10 * 64 = 640; a move to the left gives a negative value.
void Player::fishEyeDoing(float x, float y)
{
    const long port = m_port;
    if (port == -1 || m_state == playStateStopped || !m_fisheyeOn) {
        return;
    }
    const float dy = std::fabs(y - m_touchY);
    float dx = std::fabs(x - m_touchX);
    if (dx == 0.0f) {
        // Avoids dividing by zero: a purely vertical move of 5 gives a slope of about 5000 and
        // zooms, while no move at all gives 0 and rotates by 0.
        dx = 0.001f;
    }
    const float slope = dy / dx;
    PLAYER_LOG(logTag, "fishEyeDoing, (%f,%f)->(%f,%f),tan is: %f \n", m_touchX, m_touchY, x, y, slope);
    PLAY_FISHEYE_EPTZ command{};
    if (slope > 1.0f) {
        const int move = static_cast<int>(y - m_touchY);
        command.nCommand = move > 0 ? PLAY_EPTZ_ZOOM_OUT : PLAY_EPTZ_ZOOM_IN;
        command.nValue = std::min(std::abs(move), 8);
        PLAY_FisheyeEptzUpdate(port, &command, 0);
        PLAYER_LOG(logTag, "PLAY_FisheyeEptzUpdate, zoom: %d, type:%d\n\n", command.nValue, command.nCommand);
    } else {
        command.nCommand = PLAY_EPTZ_ROTATE;
        command.nValue = static_cast<int>(x - m_touchX) * 64;
        PLAY_FisheyeEptzUpdate(port, &command, 0);
        PLAYER_LOG(logTag, "PLAY_FisheyeEptzUpdate, rotate: %d\n\n", command.nValue);
    }
    PLAY_RefreshDisplay(port);
    m_touchX = x;
    m_touchY = y;
}

FisheyeInfoBlock Player::getFisheyeInfo()
{
    std::lock_guard<std::mutex> lock(m_fisheyeLock);
    // Returned by value, so the caller can read it without the lock while onFisheyeInfo goes on
    // writing the original.
    return m_fisheyeInfo;
}

bool Player::fishEyeEnd()
{
    m_touchX = 0.0f;
    m_touchY = 0.0f;
    return true;
}

// Hook for subclasses, called with the number of bytes still buffered for each frame that is not
// audio.
void Player::onPlaysdkBufferInfo(int) {}

void Player::onDecodeInfo(long, long, PLAY_FRAME_INFO* info, void* user)
{
    if (info != nullptr) {
        static_cast<Player*>(user)->decodeInfo(*info);
    }
}

void Player::decodeInfo(const PLAY_FRAME_INFO& info)
{
    // Audio frames must not touch the buffer state, the play time or the picture size.
    if (info.nType == PLAY_FRAME_AUDIO) {
        return;
    }
    m_decoderBufferEmpty = info.nBufferedBytes == 0;
    onPlaysdkBufferInfo(info.nBufferedBytes);
    // Without a camera the type is -1, which falls through to the frame's calendar time.
    const int32_t type = m_camera != nullptr ? m_camera->getType() : -1;
    if (type == CCamera::TYPE_FILE) {
        const std::string& path = static_cast<CFileCamera*>(m_camera)->filePath;
        if (path.find(".mp4") != std::string::npos) {
            // For a path containing .mp4 the reported time is the play position times 10000, so
            // 0.25 becomes 2500, not a clock time. Other files use the calendar time, and an empty
            // path reports none.
            onPlaySdkTime(static_cast<int32_t>(PLAY_GetPlayPos(m_port) * 10000.0));
        } else if (!path.empty()) {
            onPlaySdkTime(calendarSeconds(info));
        }
    } else if (type == CCamera::TYPE_CLOUD && static_cast<CCloudCamera*>(m_camera)->prefixMode == 1) {
        // Whole seconds from a millisecond stamp: 12500 gives 12.
        onPlaySdkTime(info.nStamp / 1000);
    } else {
        onPlaySdkTime(calendarSeconds(info));
    }
    onPlaySdkResolution(info.nWidth, info.nHeight);
}

void Player::onPlaySdkTime(int32_t time)
{
    // Many frames share one second, so a repeated value is dropped. 0 is also the unset value and
    // is never taken for a repeat.
    if (m_lastTime != 0 && m_lastTime == time) {
        return;
    }
    CGuard guard(m_listenerLock);
    if (m_listener == nullptr || m_finished) {
        return;
    }
    m_listener->onPlayerTime(m_index, time, !m_inPortCommand);
    // Stored only after the listener was told, so a time that arrives without a listener is not
    // later mistaken for a repeat.
    m_lastTime = time;
    // The first time reported after an attach also announces that the stream has played;
    // attachWindow and detachWindow reset the flag.
    if (!m_streamPlayed) {
        PLAYER_LOG(logTag, "listener->onStreamPlayed, %s\n", toString().c_str());
        m_streamPlayed = true;
        m_listener->onStreamPlayed(m_index);
    }
}

void Player::onPlaySdkResolution(int width, int height)
{
    if (width == m_lastWidth && height == m_lastHeight) {
        return;
    }
    m_lastWidth = width;
    m_lastHeight = height;
    CGuard guard(m_listenerLock);
    if (m_listener != nullptr) {
        PLAYER_LOG(logTag, "listener->onResolutionChanged..., width=%d, height=%d, %s\n", width, height,
                   toString().c_str());
        m_listener->onResolutionChanged(m_index, width, height, !m_inPortCommand);
    }
}

void Player::onStreamData(long, const unsigned char* data, long length, long, long, void* user)
{
    static_cast<Player*>(user)->recordStreamData(data, length);
}

void Player::recordStreamData(const unsigned char* data, long length)
{
    // Checked without the lock first, so blocks cost little while nothing is recorded, and again
    // under it, because a stop may have finished while this thread waited.
    if (!m_recording) {
        return;
    }
    CGuard guard(m_recorderLock);
    if (!m_recording) {
        return;
    }
    int error = 0;
    // A missing recorder, a negative length or a failed write ends the recording with reason 1.
    // The length test comes before the cast to unsigned.
    if (m_recorder == nullptr || length < 0 ||
        !m_recorder->recordData(data, static_cast<unsigned int>(length), error)) {
        stopRecordInside(1);
    }
}

void Player::onFisheyeInfo(long, long, long radius, long originX, long originY, long width, long height, long, long,
                           unsigned char fisheye, void* user)
{
    // Frames without the fisheye mark leave the last known geometry alone.
    if (fisheye == 0) {
        return;
    }
    auto* self = static_cast<Player*>(user);
    std::lock_guard<std::mutex> lock(self->m_fisheyeLock);
    self->m_fisheyeCapable = true;
    self->m_fisheyeInfo.fisheye = 1;
    self->m_fisheyeInfo.info.nRadius = static_cast<uint16_t>(radius);
    self->m_fisheyeInfo.info.nOriginX = static_cast<uint16_t>(originX);
    self->m_fisheyeInfo.info.nOriginY = static_cast<uint16_t>(originY);
    self->m_fisheyeInfo.info.nWidth = static_cast<int32_t>(width);
    self->m_fisheyeInfo.info.nHeight = static_cast<int32_t>(height);
}

} // namespace Player
} // namespace Orvik
