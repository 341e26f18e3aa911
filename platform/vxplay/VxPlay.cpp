// The C API over the port table and the sink registry.
#include "platform/vxplay/VxPlay.h"

#include <mutex>

#include "platform/framesplit/FrameSplit.h"
#include "platform/vxplay/AudioCapture.h"
#include "platform/vxplay/FrameSink.h"
#include "platform/vxplay/PlayPort.h"

using Orvik::VxPlay::CPlayPort;
using Orvik::VxPlay::ViewTransform;

namespace {

// Never destroyed: a decode thread left to end by itself may still use its port at exit.
CPlayPort** portTable()
{
    // The language runs this initialiser once, even when several threads make the first call
    // together. FrameSplit_Startup comes before the first port is built, and each port is given
    // its own index as its number.
    static CPlayPort** ports = [] {
        FrameSplit_Startup();
        CPlayPort** table = new CPlayPort*[PLAY_MAX_PORTS];
        for (long i = 0; i < PLAY_MAX_PORTS; ++i) {
            table[i] = new CPlayPort(i);
        }
        return table;
    }();
    return ports;
}

// The range is tested before portTable is called, so a bad number such as -1 or 64 does not build
// the ports. A port in range is returned whether or not it is reserved.
CPlayPort* portOf(long port)
{
    return port >= 0 && port < PLAY_MAX_PORTS ? portTable()[port] : nullptr;
}

// Sound on and off over all ports run one at a time.
std::mutex& soundMutex()
{
    // Allocated and never freed, so that it still works for calls made while static objects are
    // being destroyed at exit.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// The error code is reduced to 1 or 0 here; for a port call the reason has to be fetched with
// PLAY_GetLastError.
int result(int error)
{
    return error == PLAY_NOERROR ? 1 : 0;
}

} // namespace

// Returns from the function that uses it, so nothing placed after it would run. The call argument
// is pasted behind playPort->, so it must be a member call that yields a PLAY_ error code; one
// yielding a bool would have its meaning turned round, as PLAY_NOERROR is 0.
#define PLAY_PORT_CALL(port, call)                                                                                     \
    do {                                                                                                               \
        CPlayPort* playPort = portOf(port);                                                                            \
        return playPort != nullptr ? result(playPort->call) : 0;                                                       \
    } while (0)

extern "C" {

int PLAY_RegisterFrameSink(PLAY_HWND hWnd, int nWidth, int nHeight, PLAY_FrameSinkCallBack fn, void* pUser)
{
    return result(Orvik::VxPlay::registerFrameSink(hWnd, nWidth, nHeight, fn, pUser));
}

int PLAY_SetFrameSinkSize(PLAY_HWND hWnd, int nWidth, int nHeight)
{
    auto sink = Orvik::VxPlay::findFrameSink(hWnd);
    // Zero passes, since 0 x 0 asks for the video's own size. At the upper limit one BGRA picture
    // takes 16384 * 16384 * 4 bytes, which is 1 GiB.
    if (sink == nullptr || nWidth < 0 || nHeight < 0 || nWidth > 16384 || nHeight > 16384) {
        return 0;
    }
    sink->setSize(nWidth, nHeight);
    return 1;
}

int PLAY_UnregisterFrameSink(PLAY_HWND hWnd)
{
    return result(Orvik::VxPlay::unregisterFrameSink(hWnd));
}

// Takes the lowest-numbered port whose reserve succeeds. The port then belongs to the caller until
// PLAY_ReleasePort; when none is free, *pPort is left unchanged.
int PLAY_GetFreePort(long* pPort)
{
    if (pPort == nullptr) {
        return 0;
    }
    for (long i = 0; i < PLAY_MAX_PORTS; ++i) {
        if (portTable()[i]->reserve()) {
            *pPort = i;
            return 1;
        }
    }
    return 0;
}

int PLAY_ReleasePort(long nPort) { PLAY_PORT_CALL(nPort, release()); }

// Answers the error code itself rather than 1 or 0. A number out of range has no port to remember
// an error, so PLAY_ERR_PORT is given directly.
int PLAY_GetLastError(long nPort)
{
    CPlayPort* port = portOf(nPort);
    return port != nullptr ? port->lastError() : PLAY_ERR_PORT;
}

int PLAY_OpenStream(long nPort, unsigned char*, unsigned long, unsigned long nBufferSize)
{
    PLAY_PORT_CALL(nPort, open(nBufferSize));
}

int PLAY_CloseStream(long nPort) { PLAY_PORT_CALL(nPort, close()); }

int PLAY_SetRealTimeParams(long nPort, int, int, int nLagLimitMs, int)
{
    PLAY_PORT_CALL(nPort, setRealTime(nLagLimitMs));
}

int PLAY_SetStreamMode(long nPort, int nMode) { PLAY_PORT_CALL(nPort, setStreamMode(nMode)); }

int PLAY_SetWaitThreshold(long nPort, int nWaitMs, int nMaxWaitMs)
{
    PLAY_PORT_CALL(nPort, setWaitThreshold(nWaitMs, nMaxWaitMs));
}

int PLAY_SetMemMinimized(long nPort) { PLAY_PORT_CALL(nPort, setMemMinimized()); }

int PLAY_SetDecodeCallBack(long nPort, PLAY_DecodeCallBack fn, void* pUser)
{
    PLAY_PORT_CALL(nPort, setDecodeCallBack(fn, pUser));
}

int PLAY_SetStreamDataCallBack(long nPort, PLAY_StreamDataCallBack fn, void* pUser)
{
    PLAY_PORT_CALL(nPort, setStreamDataCallBack(fn, pUser));
}

int PLAY_SetSignCheckCallBack(long nPort, PLAY_SignCheckCallBack fn, void* pUser)
{
    PLAY_PORT_CALL(nPort, setSignCheckCallBack(fn, pUser));
}

int PLAY_Play(long nPort, PLAY_HWND hWnd) { PLAY_PORT_CALL(nPort, play(hWnd)); }

// Success answers the byte count instead of 1, so result() does not fit here. An accepted block of
// zero bytes would answer 0 as well, the same as a refusal. The largest buffer, 256 MiB, is well
// within an int.
int PLAY_InputData(long nPort, const unsigned char* pData, unsigned long nLength)
{
    CPlayPort* port = portOf(nPort);
    if (port == nullptr || port->input(pData, nLength) != PLAY_NOERROR) {
        return 0;
    }
    return static_cast<int>(nLength);
}

int PLAY_Stop(long nPort) { PLAY_PORT_CALL(nPort, stop()); }

int PLAY_Pause(long nPort, int nPause) { PLAY_PORT_CALL(nPort, pause(nPause)); }

int PLAY_SetSpeed(long nPort, float fSpeed) { PLAY_PORT_CALL(nPort, setSpeed(fSpeed)); }

int PLAY_Snapshot(long nPort, const char* pPath, int) { PLAY_PORT_CALL(nPort, snapshot(pPath)); }

int PLAY_RefreshDisplay(long nPort) { PLAY_PORT_CALL(nPort, refresh()); }

int PLAY_ChangeWindow(long nPort, PLAY_HWND hWnd) { PLAY_PORT_CALL(nPort, changeWindow(hWnd)); }

int PLAY_CleanScreen(long nPort, float fRed, float fGreen, float fBlue, float fAlpha, int)
{
    PLAY_PORT_CALL(nPort, cleanScreen(fRed, fGreen, fBlue, fAlpha));
}

int PLAY_SetLargePicture(long nPort, int nMode) { PLAY_PORT_CALL(nPort, setLargePicture(nMode)); }

int PLAY_ResetBuffer(long nPort, int nKind) { PLAY_PORT_CALL(nPort, resetBuffer(nKind)); }

int PLAY_PortCommand(long nPort) { PLAY_PORT_CALL(nPort, portCommand()); }

int PLAY_Scale(long nPort, float fFactor, int) { PLAY_PORT_CALL(nPort, scale(fFactor)); }

int PLAY_Translate(long nPort, float fDx, float fDy, int) { PLAY_PORT_CALL(nPort, translate(fDx, fDy)); }

// The view's scale, x and y are read by three separate calls, so values fetched one after another
// may mix two views if another thread zooms or pans in between.
float PLAY_GetScale(long nPort, int)
{
    ViewTransform view;
    CPlayPort* port = portOf(nPort);
    return port != nullptr && port->view(view) ? view.scale : -1.0f;
}

float PLAY_GetTranslateX(long nPort, int)
{
    ViewTransform view;
    CPlayPort* port = portOf(nPort);
    return port != nullptr && port->view(view) ? view.tx : -1.0f;
}

float PLAY_GetTranslateY(long nPort, int)
{
    ViewTransform view;
    CPlayPort* port = portOf(nPort);
    return port != nullptr && port->view(view) ? view.ty : -1.0f;
}

int PLAY_SetIdentity(long nPort, int) { PLAY_PORT_CALL(nPort, setIdentity()); }

int PLAY_ViewResolutionChanged(long nPort, int nWidth, int nHeight, int)
{
    PLAY_PORT_CALL(nPort, viewResolutionChanged(nWidth, nHeight));
}

int PLAY_PlaySound(long nPort)
{
    CPlayPort* port = portOf(nPort);
    if (port == nullptr) {
        return 0;
    }
    // One port at a time has the sound.
    std::lock_guard<std::mutex> lock(soundMutex());
    // The other ports are silenced before this one starts, all under the lock, so two threads
    // calling at once cannot leave two ports sounding. For port 3 the loop stops 0 to 2 and 4 to
    // 63 and leaves 3 uninterrupted. If playSound then fails, the others stay off.
    for (long i = 0; i < PLAY_MAX_PORTS; ++i) {
        if (i != nPort) {
            portTable()[i]->stopSound();
        }
    }
    return result(port->playSound());
}

int PLAY_StopSound(void)
{
    // The same lock as in PLAY_PlaySound, so this cannot run between its silencing of the others
    // and its start of the chosen port.
    std::lock_guard<std::mutex> lock(soundMutex());
    for (long i = 0; i < PLAY_MAX_PORTS; ++i) {
        portTable()[i]->stopSound();
    }
    return 1;
}

int PLAY_SetVolume(long nPort, uint16_t nVolume) { PLAY_PORT_CALL(nPort, setVolume(nVolume)); }

// 0 means either a silent port or no usable one; PLAY_PortCommand tells the two apart.
uint16_t PLAY_GetVolume(long nPort)
{
    uint16_t volume = 0;
    CPlayPort* port = portOf(nPort);
    return port != nullptr && port->volume(volume) ? volume : 0;
}

int PLAY_OpenAudioCapture(PLAY_AudioCaptureCallBack fn, int nBits, int nRate, int nSamples, int, void* pUser)
{
    return result(Orvik::VxPlay::openAudioCapture(fn, nBits, nRate, nSamples, pUser));
}

int PLAY_CloseAudioCapture(void) { return result(Orvik::VxPlay::closeAudioCapture()); }

// The file's range is reported once play begins, so a callback set after PLAY_Play can miss it.
int PLAY_SetFileTimeCallBack(long nPort, PLAY_FileTimeCallBack fn, void* pUser)
{
    PLAY_PORT_CALL(nPort, setFileTimeCallBack(fn, pUser));
}

int PLAY_SetFileEndCallBack(long nPort, PLAY_FileEndCallBack fn, void* pUser)
{
    PLAY_PORT_CALL(nPort, setFileEndCallBack(fn, pUser));
}

int PLAY_SetFileIndexCallBack(long nPort, PLAY_FileIndexCallBack fn, void* pUser)
{
    PLAY_PORT_CALL(nPort, setFileIndexCallBack(fn, pUser));
}

int PLAY_OpenFile(long nPort, const char* pPath) { PLAY_PORT_CALL(nPort, openFile(pPath)); }

int PLAY_CloseFile(long nPort) { PLAY_PORT_CALL(nPort, closeFile()); }

int PLAY_GetFileTotalTime(long nPort)
{
    CPlayPort* port = portOf(nPort);
    long seconds = 0;
    // fileTotalTime answers an error code, unlike view and volume, whose result is tested as true
    // or false. Without the comparison success and failure would be swapped.
    return port != nullptr && port->fileTotalTime(seconds) == PLAY_NOERROR ? static_cast<int>(seconds) : 0;
}

// Takes a fraction of the total time, not the unit PLAY_GetPlayPos answers. At 125 seconds that
// call gives 0.0125; passed in here, it would mean 1.25 percent of the file.
int PLAY_SetPlayPos(long nPort, float fPosition) { PLAY_PORT_CALL(nPort, setPosition(fPosition)); }

float PLAY_GetPlayPos(long nPort)
{
    CPlayPort* port = portOf(nPort);
    float position = -1.0f;
    return port != nullptr && port->position(position) == PLAY_NOERROR ? position : -1.0f;
}

int PLAY_SetFisheyeInfoCallBack(long nPort, PLAY_FisheyeInfoCallBack fn, void* pUser)
{
    PLAY_PORT_CALL(nPort, setFisheyeInfoCallBack(fn, pUser));
}

int PLAY_FisheyeEnable(long nPort) { PLAY_PORT_CALL(nPort, fisheyeEnable(true)); }

int PLAY_FisheyeDisable(long nPort) { PLAY_PORT_CALL(nPort, fisheyeEnable(false)); }

int PLAY_FisheyeGetInfo(long nPort, int, PLAY_FISHEYE_INFO* pInfo) { PLAY_PORT_CALL(nPort, fisheyeInfo(pInfo)); }

// A rotate command with nValue 128 turns by 128 / 64 = 2 degrees, while a zoom in with nValue 2
// narrows a 90 degree view by 2 * 5 to 80.
int PLAY_FisheyeEptzUpdate(long nPort, const PLAY_FISHEYE_EPTZ* pCommand, int)
{
    PLAY_PORT_CALL(nPort, fisheyeEptz(pCommand));
}

// A null key is passed on rather than refused here, because it is the way to clear the port's key.
int PLAY_SetDecryptKey(long nPort, const char* pKey, int nLength)
{
    PLAY_PORT_CALL(nPort, setDecryptKey(pKey, nLength));
}

} // extern "C"
