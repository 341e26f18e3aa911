// vxplay: numbered play ports that decode a pushed VXAV stream (joined into
// frames by framesplit) with libavcodec and render it with libswscale into
// frame sinks.
//
// Results are 1 on success and 0 on failure unless a call says otherwise;
// PLAY_GetLastError tells why a call on a port failed. Callbacks run on the
// port's decode thread and get the user pointer given with them. Setting a
// null callback, stop, close stream and release wait for a callback in
// flight; called from inside that callback they take effect when it returns.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The handle of a frame sink registered with PLAY_RegisterFrameSink (its
// owner chooses the value, such as its widget).
typedef void* PLAY_HWND;

enum {
    PLAY_MAX_PORTS = 64,
    // The open-stream buffer sizes a port takes.
    PLAY_MIN_BUFFER = 64 * 1024,
    PLAY_MAX_BUFFER = 256 * 1024 * 1024,
    PLAY_KEY_LENGTH = 16,
    // The most samples of one capture block (the talk encoder takes at most 8156 bytes).
    PLAY_MAX_CAPTURE_SAMPLES = 1024,
};

// Results of PLAY_GetLastError.
enum {
    PLAY_NOERROR = 0,
    PLAY_ERR_PORT = 1,        // no such port, or it is not reserved
    PLAY_ERR_ORDER = 2,       // the call does not fit the port's state (input before open, pause while stopped)
    PLAY_ERR_PARAMETER = 3,   // an argument out of range or null
    PLAY_ERR_BUFFER_FULL = 4, // the input does not fit the open-stream buffer; nothing was taken
    PLAY_ERR_NO_PICTURE = 5,  // nothing decoded yet
    PLAY_ERR_FILE = 6,        // the snapshot file cannot be written
    PLAY_ERR_NO_FREE_PORT = 7,
    PLAY_ERR_MEMORY = 8,
    PLAY_ERR_SINK = 9,        // no sink with that handle, or one already registered
    PLAY_ERR_AUDIO = 10,      // no audio server answers
};

enum {
    PLAY_STREAM_LIVE = 0,
    PLAY_STREAM_PLAYBACK = 1,
};

// Decode-info record kinds.
enum {
    PLAY_FRAME_AUDIO = 1,
    PLAY_FRAME_VIDEO = 2,
};

// Handed to the decode-info callback for every decoded picture.
typedef struct PLAY_FRAME_INFO {
    int32_t nType;          // +0 PLAY_FRAME_VIDEO
    uint32_t nSequence;     // +4 the VXAV frame's sequence number
    int32_t nStamp;         // +8 stream time in ms: the frames' 16-bit times, continued across their wrap
    int32_t nWidth;         // +12
    int32_t nHeight;        // +16
    int32_t nFrameRate;     // +20 from the codec record, 0 unknown
    int32_t nCodec;         // +24 the VXAV video codec code
    int32_t nKeyFrame;      // +28 1 for a picture decoded from a key frame
    int32_t nReserved;      // +32
    int32_t nBufferedBytes; // +36 input bytes taken but not yet split into frames
    // +40 the frame header's local time; the header carries no milliseconds (0).
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek; // 0 Sunday
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
} PLAY_FRAME_INFO;

typedef void (*PLAY_DecodeCallBack)(long nPort, long nReserved, PLAY_FRAME_INFO* pInfo, void* pUser);
// Each input block as it was given to PLAY_InputData, in order.
typedef void (*PLAY_StreamDataCallBack)(long nPort, const unsigned char* pData, long nLength, long nReserved1,
                                        long nReserved2, void* pUser);
// nResult 0: an encrypted frame did not decrypt to a valid frame with the
// port's key (or the port has none); the frame is not shown.
typedef void (*PLAY_SignCheckCallBack)(long nPort, long nReserved, long nResult, void* pUser);
// A BGRA picture of the sink's size (top row first, nStride bytes a row),
// valid during the call only; called on the decode thread of nPort (for a
// clean screen of a port that is not playing, on the caller's thread).
typedef void (*PLAY_FrameSinkCallBack)(PLAY_HWND hWnd, long nPort, const unsigned char* pBgra, int nWidth,
                                       int nHeight, int nStride, void* pUser);

// Frame sinks. A size of 0 x 0 asks for pictures of the video's own size.
int PLAY_RegisterFrameSink(PLAY_HWND hWnd, int nWidth, int nHeight, PLAY_FrameSinkCallBack fn, void* pUser);
int PLAY_SetFrameSinkSize(PLAY_HWND hWnd, int nWidth, int nHeight);
// Waits for a picture in flight (unless called from inside it).
int PLAY_UnregisterFrameSink(PLAY_HWND hWnd);

// Ports.
int PLAY_GetFreePort(long* pPort);
int PLAY_ReleasePort(long nPort);
int PLAY_GetLastError(long nPort);
// Header and its size are not used (the stream is VXAV); nBufferSize bytes of
// input may wait in the port.
int PLAY_OpenStream(long nPort, unsigned char* pHeader, unsigned long nHeaderSize, unsigned long nBufferSize);
int PLAY_CloseStream(long nPort);
// Live ports: nLagLimitMs is how far a frame may fall behind its arrival
// before the port skips to the next key frame (0: 2000); the other values are
// not used.
int PLAY_SetRealTimeParams(long nPort, int nReserved1, int nReserved2, int nLagLimitMs, int nReserved3);
int PLAY_SetStreamMode(long nPort, int nMode);
int PLAY_SetWaitThreshold(long nPort, int nWaitMs, int nMaxWaitMs);
int PLAY_SetMemMinimized(long nPort);
int PLAY_SetDecodeCallBack(long nPort, PLAY_DecodeCallBack fn, void* pUser);
int PLAY_SetStreamDataCallBack(long nPort, PLAY_StreamDataCallBack fn, void* pUser);
int PLAY_SetSignCheckCallBack(long nPort, PLAY_SignCheckCallBack fn, void* pUser);
// hWnd 0 decodes without pictures. Also ends fast or slow play (speed 1).
int PLAY_Play(long nPort, PLAY_HWND hWnd);
// Answers nLength when taken whole, 0 when refused (nothing taken).
int PLAY_InputData(long nPort, const unsigned char* pData, unsigned long nLength);
int PLAY_Stop(long nPort);
int PLAY_Pause(long nPort, int nPause);
// Playback ports: 1/16 to 16.
int PLAY_SetSpeed(long nPort, float fSpeed);
// .jpg, .png or .bmp of the last picture at the video's own size.
int PLAY_Snapshot(long nPort, const char* pPath, int nReserved);
int PLAY_RefreshDisplay(long nPort);
int PLAY_ChangeWindow(long nPort, PLAY_HWND hWnd);
// The sink gets one picture of this colour (0 to 255 each).
int PLAY_CleanScreen(long nPort, float fRed, float fGreen, float fBlue, float fAlpha, int nReserved);
int PLAY_SetLargePicture(long nPort, int nMode);
// Kind 1 drops input not yet split, 2 the partial frame in the splitter,
// 3 the pictures held in the decoder (the port waits for a key frame), 4 the
// last picture.
int PLAY_ResetBuffer(long nPort, int nKind);
// Answers 1 for a reserved port.
int PLAY_PortCommand(long nPort);

// The view is [-1,1] x [-1,1] (y up); the picture spans tx - s to tx + s and
// ty - s to ty + s. Scale multiplies about the view's centre, translate moves
// in view units.
int PLAY_Scale(long nPort, float fFactor, int nReserved);
int PLAY_Translate(long nPort, float fDx, float fDy, int nReserved);
// -1.0 for a port not reserved.
float PLAY_GetScale(long nPort, int nReserved);
float PLAY_GetTranslateX(long nPort, int nReserved);
float PLAY_GetTranslateY(long nPort, int nReserved);
int PLAY_SetIdentity(long nPort, int nReserved);
// Resizes the sink the port draws into.
int PLAY_ViewResolutionChanged(long nPort, int nWidth, int nHeight, int nReserved);

// Sound plays on one port at a time: sound on for a port turns it off on the
// others; sound off turns it off on every port. Audio frames (G.711 A-law and
// mu-law, AAC, PCM 16) are decoded only on the port whose sound is on. Sound
// on and set volume answer 0 (PLAY_ERR_AUDIO) when no audio server answers;
// the video goes on.
int PLAY_PlaySound(long nPort);
int PLAY_StopSound(void);
// A linear gain: 0 silent, 0xFFFF (the default) the decoded level.
int PLAY_SetVolume(long nPort, uint16_t nVolume);
// The port's volume; 0 for a port not reserved.
uint16_t PLAY_GetVolume(long nPort);

// One block of captured samples, valid during the call only; called on the
// capture thread.
typedef void (*PLAY_AudioCaptureCallBack)(const char* pData, unsigned long nLength, void* pUser);
// Records mono from the default audio source at nBits (8 unsigned or 16
// little endian) and nRate Hz, in blocks of nSamples (1 to
// PLAY_MAX_CAPTURE_SAMPLES). 0 when no audio server answers, capture is open
// already or an argument is out of range.
int PLAY_OpenAudioCapture(PLAY_AudioCaptureCallBack fn, int nBits, int nRate, int nSamples, int nReserved,
                          void* pUser);
// Waits for a block in flight; called from inside the callback, capture ends
// when the callback returns.
int PLAY_CloseAudioCapture(void);

// Files. A private recording file (a VXAV stream, as the raw recorder writes
// it) or an MP4 file (H.264 or H.265 video, read through libavformat) plays on
// a port instead of a stream: open file, PLAY_Play, and the port reads, paces,
// decodes and renders it as it does a playback stream (decode-info, sinks and
// the view work the same). Once playing, the file-time callback gives the
// file's range (private: the first and last frames' calendar times in seconds
// since 1970, local time; MP4: 0 and the total time), then the file-index
// callback says the index is ready; the file-end callback comes after the
// last frame was shown.
typedef void (*PLAY_FileTimeCallBack)(long nPort, long nBegin, long nEnd, void* pUser);
typedef void (*PLAY_FileEndCallBack)(long nPort, void* pUser);
typedef void (*PLAY_FileIndexCallBack)(long nPort, void* pUser);
int PLAY_SetFileTimeCallBack(long nPort, PLAY_FileTimeCallBack fn, void* pUser);
int PLAY_SetFileEndCallBack(long nPort, PLAY_FileEndCallBack fn, void* pUser);
int PLAY_SetFileIndexCallBack(long nPort, PLAY_FileIndexCallBack fn, void* pUser);
// 0 (PLAY_ERR_FILE) when the file cannot be read or holds no key frame.
int PLAY_OpenFile(long nPort, const char* pPath);
int PLAY_CloseFile(long nPort);
// Whole seconds; 0 for a port without a file.
int PLAY_GetFileTotalTime(long nPort);
// Goes to the key frame at or before this fraction (0 to 1) of the total time.
int PLAY_SetPlayPos(long nPort, float fPosition);
// The seconds played from the file's start divided by 10000 (times 10000 is
// seconds, the unit of the total time); -1.0 for a port without a file.
float PLAY_GetPlayPos(long nPort);

// Fisheye. A port finds the lens circle in its key pictures (black corners
// around a lit disc) and reports it once per play to the fisheye-info
// callback; once enabled, the sink gets the e-PTZ view dewarped from the
// circle instead of the picture: 90 degrees wide, looking at the centre.
typedef struct PLAY_FISHEYE_INFO {
    int32_t nWidth;   // the picture's size
    int32_t nHeight;
    int32_t nOriginX; // the circle's centre and radius in pixels
    int32_t nOriginY;
    int32_t nRadius;
} PLAY_FISHEYE_INFO;
// nRadius, nOriginX, nOriginY fit 16 bits; bFisheye 1.
typedef void (*PLAY_FisheyeInfoCallBack)(long nPort, long nReserved, long nRadius, long nOriginX, long nOriginY,
                                         long nWidth, long nHeight, long nReserved2, long nReserved3,
                                         unsigned char bFisheye, void* pUser);
int PLAY_SetFisheyeInfoCallBack(long nPort, PLAY_FisheyeInfoCallBack fn, void* pUser);
// 0 (PLAY_ERR_ORDER) until a circle was found.
int PLAY_FisheyeEnable(long nPort);
int PLAY_FisheyeGetInfo(long nPort, int nReserved, PLAY_FISHEYE_INFO* pInfo);
int PLAY_FisheyeDisable(long nPort);
// e-PTZ commands: nValue steps of 5 degrees narrower (zoom in) or wider
// (zoom out) between 20 and 150 degrees, or a turn by nValue / 64 degrees
// (positive to the right).
enum {
    PLAY_EPTZ_ZOOM_IN = 1,
    PLAY_EPTZ_ZOOM_OUT = 2,
    PLAY_EPTZ_ROTATE = 13,
};
typedef struct PLAY_FISHEYE_EPTZ {
    int32_t nCommand;
    int32_t nReserved;
    int32_t nValue;
} PLAY_FISHEYE_EPTZ;
int PLAY_FisheyeEptzUpdate(long nPort, const PLAY_FISHEYE_EPTZ* pCommand, int nReserved);

// 16 characters, the AES-128 key of the encrypted regions; a null key clears it.
int PLAY_SetDecryptKey(long nPort, const char* pKey, int nLength);

#ifdef __cplusplus
}

static_assert(offsetof(PLAY_FRAME_INFO, nType) == 0, "decode-info layout");
static_assert(offsetof(PLAY_FRAME_INFO, nStamp) == 8, "decode-info layout");
static_assert(offsetof(PLAY_FRAME_INFO, nWidth) == 12, "decode-info layout");
static_assert(offsetof(PLAY_FRAME_INFO, nHeight) == 16, "decode-info layout");
static_assert(offsetof(PLAY_FRAME_INFO, nBufferedBytes) == 36, "decode-info layout");
static_assert(offsetof(PLAY_FRAME_INFO, wYear) == 40, "decode-info layout");
static_assert(offsetof(PLAY_FRAME_INFO, wMilliseconds) == 54, "decode-info layout");
#endif
