// The download of one cloud recording published as an HTTP Live Streaming
// playlist: slice bytes go in order to the data callback, progress to the
// message callback. Two private tags list key pictures inside each slice so
// that a seek fetches only the byte ranges it needs.
//
// Threads: one detached worker thread per client runs the transfers and
// every callback; the owner's threads call pause, resume, seek and abort.
// The control calls and the worker's state checks take m_lock; the write
// and progress functions read the state unlocked (it is atomic).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

typedef void (*HLSDataCallback)(const unsigned char* data, unsigned int length, int id, void* user);
typedef void (*HLSMessageCallback)(int code, int id, void* user);
typedef void (*HLSLogCallback)(const char* text);

// Read once by hls_client_create.
struct HLSClientParam {
    const char* url;
    // Host and port joined by a colon, a host alone, or (prefixMode 1) a literal URL prefix.
    const char* prefix;
    float baseTime;
    float seekTime;
    // Seconds, the limit of each transfer.
    int32_t timeout;
    HLSDataCallback onData;
    int32_t id;
    HLSMessageCallback onMessage;
    void* user;
    HLSLogCallback onLog;
    uint8_t synchronous;
    int32_t prefixMode;
};

namespace Orvik {
namespace HLS {

enum State : int32_t {
    STATE_Init = 0,
    STATE_DownloadIndex = 1,
    STATE_DownloadSlice = 2,
    STATE_DownloadPause = 3,
    STATE_DownloadResume = 4,
    STATE_DownloadAbort = 5,
    STATE_DownloadSeek = 6,
    STATE_DownloadOver = 7,
};

enum Message {
    MSG_Error = 0,
    MSG_IndexRead = 1,
    MSG_AllFetched = 2,
    MSG_SeekFound = 3,
    MSG_SeekNotFound = 4,
    MSG_Aborted = 5,
    MSG_Resumed = 6,
    MSG_TimedOut = 7,
};

enum KeyKind : int32_t { Key_I = 0, Key_P = 1 };

struct KeyPoint {
    float time;
    int32_t offset;
    int32_t kind;
    // -1: to the end of the slice.
    int32_t length;
};

struct Slice {
    std::string name;
    float duration;
    float start;
    std::vector<KeyPoint> keyPoints;
};

struct SlicePoint {
    size_t slice;
    KeyPoint point;
};

// The playlist as read, and where the download goes next.
class CSliceList {
public:
    // False for an empty text.
    bool addIndex(const std::string& text, float baseTime);
    // One pair, or two for a P picture (the second names its I picture);
    // empty on failure. Sets next to the slice after the chosen one.
    std::vector<SlicePoint> seekSlice(float time);
    float totalDuration() const;

    std::vector<Slice> slices;
    size_t next = 0;
};

class CThread {
protected:
    bool m_started = false;
    unsigned long m_thread = 0;
};

class CHLSClient : public CThread {
public:
    ~CHLSClient();
    CHLSClient(const CHLSClient&) = delete;
    CHLSClient& operator=(const CHLSClient&) = delete;

    static CHLSClient* create(const HLSClientParam& param);
    static void destroy(CHLSClient* client);
    int start();
    int pause();
    int resume();
    int abort();
    int seek(float time);
    int getDuration();
    const char* getError() const { return m_lastError.c_str(); }
    const std::string& slicePrefix() const { return m_slicePrefix; }

private:
    CHLSClient() = default;
    static void* threadMain(void* self);
    void run();
    int downloadIndex(int& result);
    int downloadSlice(int& result);
    int do_download(const std::string& url, int from, int to, int& result);
    std::string sliceUrl(const Slice& slice) const;
    void message(int code);
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Sets the state unless an abort came first.
    void moveTo(int32_t state);
    static size_t writeData(char* data, size_t size, size_t count, void* self);
    static int progress(void* self, long long, long long, long long, long long);

    std::string m_url;
    std::string m_prefix;
    std::string m_slicePrefix;
    float m_baseTime = 0;
    float m_seekTime = 0;
    int32_t m_timeout = 0;
    HLSDataCallback m_onData = nullptr;
    int32_t m_id = 0;
    HLSMessageCallback m_onMessage = nullptr;
    void* m_user = nullptr;
    HLSLogCallback m_onLog = nullptr;
    std::string m_lastError;
    void* m_curl = nullptr;
    std::atomic<int32_t> m_state{STATE_Init};
    std::string m_indexText;
    std::recursive_mutex m_lock;
    // Wakes an ended worker for the owner's stop.
    std::condition_variable_any m_wake;
    uint8_t m_synchronous = 0;
    CSliceList m_slices;
    // The worker sent 0 or 7 and waits for the owner's stop.
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_inWorker{false};
};

} // namespace HLS
} // namespace Orvik

typedef Orvik::HLS::CHLSClient* HLSClientHandle;

// All but create answer -1 for a null client.
HLSClientHandle hls_client_create(const HLSClientParam* param);
int hls_client_start(HLSClientHandle client);
int hls_client_pause(HLSClientHandle client);
int hls_client_resume(HLSClientHandle client);
int hls_client_stop_download(HLSClientHandle client);
int hls_client_seek(HLSClientHandle client, float seconds);
int hls_client_get_duration(HLSClientHandle client);
const char* hls_client_get_error(HLSClientHandle client);
void hls_client_destroy(HLSClientHandle client);
