#include "player/player/HLSClient.h"

#include <curl/curl.h>
#include <pthread.h>

#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace Orvik {
namespace HLS {

namespace {

std::once_flag curlOnce;

std::vector<std::string> split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    while (true) {
        const size_t end = text.find(separator, begin);
        if (end == std::string::npos) {
            parts.push_back(text.substr(begin));
            return parts;
        }
        parts.push_back(text.substr(begin, end - begin));
        begin = end + separator.size();
    }
}

bool startsWith(const std::string& text, const char* head) { return text.compare(0, std::strlen(head), head) == 0; }

const char* kindName(int32_t kind) { return kind == Key_I ? "I" : "P"; }

} // namespace

bool CSliceList::addIndex(const std::string& text, float baseTime)
{
    slices.clear();
    next = 0;
    if (text.empty()) {
        return false;
    }
    std::vector<std::string> lines = split(text, "\r\n");
    if (lines.size() < 2) {
        lines = split(text, "\n");
    }
    float duration = 0;
    float x = baseTime;
    for (const std::string& line : lines) {
        if (line == "#EXT-X-ENDLIST") {
            break;
        }
        float value = 0;
        int offset = 0;
        int length = -1;
        if (std::sscanf(line.c_str(), "#EXTINF: %f", &value) == 1) {
            duration = value;
            continue;
        }
        int read = std::sscanf(line.c_str(), "#EXT-X-IF: %f %d %d", &value, &offset, &length);
        int32_t kind = Key_I;
        if (read < 2) {
            read = std::sscanf(line.c_str(), "#EXT-X-PF: %f %d %d", &value, &offset, &length);
            kind = Key_P;
        }
        if (read >= 2) {
            if (!slices.empty()) {
                slices.back().keyPoints.push_back(KeyPoint{value, offset, kind, read == 3 ? length : -1});
            }
            continue;
        }
        if (!line.empty() && line[0] != '#') {
            slices.push_back(Slice{line, duration, x, {}});
            x += duration;
        }
    }
    return true;
}

std::vector<SlicePoint> CSliceList::seekSlice(float time)
{
    size_t found = slices.size();
    for (size_t i = 0; i < slices.size(); ++i) {
        if (slices[i].start + slices[i].duration > time) {
            found = i;
            break;
        }
    }
    if (found == slices.size()) {
        return {};
    }
    next = found + 1;
    const std::vector<KeyPoint>& points = slices[found].keyPoints;
    size_t chosen = points.size();
    for (size_t j = 0; j < points.size(); ++j) {
        if (points[j].time <= time) {
            chosen = j;
        }
    }
    if (chosen == points.size()) {
        return {SlicePoint{found, KeyPoint{slices[found].start, 0, Key_I, -1}}};
    }
    std::vector<SlicePoint> pairs{SlicePoint{found, points[chosen]}};
    if (points[chosen].kind == Key_I) {
        return pairs;
    }
    // The nearest I picture before the P one, in this slice and then in the earlier ones.
    size_t slice = found;
    size_t end = chosen;
    while (true) {
        const std::vector<KeyPoint>& earlier = slices[slice].keyPoints;
        for (size_t j = end; j > 0; --j) {
            if (earlier[j - 1].kind == Key_I) {
                pairs.push_back(SlicePoint{slice, earlier[j - 1]});
                return pairs;
            }
        }
        if (slice == 0) {
            return {};
        }
        --slice;
        end = slices[slice].keyPoints.size();
    }
}

float CSliceList::totalDuration() const
{
    float sum = 0;
    for (const Slice& slice : slices) {
        sum += slice.duration;
    }
    return sum;
}

CHLSClient* CHLSClient::create(const HLSClientParam& param)
{
    if (param.url == nullptr || param.prefix == nullptr || param.onData == nullptr) {
        return nullptr;
    }
    std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_ALL); });
    CHLSClient* client = new (std::nothrow) CHLSClient();
    if (client == nullptr) {
        return nullptr;
    }
    client->m_url = param.url;
    client->m_prefix = param.prefix;
    client->m_onLog = param.onLog;
    if (param.prefixMode == 1) {
        client->m_slicePrefix = client->m_prefix.substr(0, 511);
    } else {
        const std::vector<std::string> parts = split(client->m_prefix, ":");
        char text[1024] = {};
        if (parts.size() == 2) {
            std::snprintf(text, sizeof text,
                          startsWith(client->m_url, "https") ? "https://%s:%s/cs?path=" : "http://%s:%s/cs?path=",
                          parts[0].c_str(), parts[1].c_str());
        } else if (parts.size() == 1) {
            std::snprintf(text, sizeof text, "http://%s:%s/cs?path=", parts[0].c_str(), "80");
        }
        client->m_slicePrefix = text;
    }
    client->m_baseTime = param.baseTime;
    client->m_seekTime = param.seekTime;
    client->m_timeout = param.timeout;
    client->m_onData = param.onData;
    client->m_id = param.id;
    client->m_onMessage = param.onMessage;
    client->m_user = param.user;
    client->m_synchronous = param.synchronous;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        client->log("curl_easy_init fail!\n");
        delete client;
        return nullptr;
    }
    client->m_curl = curl;
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(param.timeout));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CHLSClient::writeData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, client);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CHLSClient::progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, client);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // Worker threads: no signal may interrupt or time out a transfer.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    client->m_state = STATE_Init;
    return client;
}

void CHLSClient::destroy(CHLSClient* client)
{
    client->log(" CHLSClient::clearup\n");
    delete client;
}

CHLSClient::~CHLSClient()
{
    if (m_curl != nullptr) {
        curl_easy_cleanup(static_cast<CURL*>(m_curl));
    }
}

void CHLSClient::log(const char* format, ...)
{
    if (m_onLog == nullptr) {
        return;
    }
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    m_onLog(text);
}

void CHLSClient::message(int code)
{
    if (m_synchronous == 0 && m_onMessage != nullptr) {
        m_onMessage(code, m_id, m_user);
    }
}

void CHLSClient::moveTo(int32_t state)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_state != STATE_DownloadAbort) {
        m_state = state;
    }
}

int CHLSClient::start()
{
    if (m_synchronous != 0) {
        int result = 0;
        return downloadIndex(result) == 0 && downloadSlice(result) == 0 ? 0 : -1;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // The worker may destroy this client in its last message: it owns itself from here.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const int failed = pthread_create(&thread, &attributes, &CHLSClient::threadMain, this);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        return -1;
    }
    m_started = true;
    m_thread = thread;
    return 0;
}

void* CHLSClient::threadMain(void* self)
{
    auto* client = static_cast<CHLSClient*>(self);
    {
        std::lock_guard<std::recursive_mutex> guard(client->m_lock);
        client->m_inWorker = true;
    }
    client->run();
    return nullptr;
}

std::string CHLSClient::sliceUrl(const Slice& slice) const
{
    // Absolute slice lines stand as they are; an "https://" line given the prefix would name no file.
    if (slice.name.find("http://") != std::string::npos || slice.name.find("https://") != std::string::npos) {
        return slice.name;
    }
    return m_slicePrefix + slice.name;
}

int CHLSClient::do_download(const std::string& url, int from, int to, int& result)
{
    CURL* curl = static_cast<CURL*>(m_curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    const bool https = startsWith(url, "https://");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, https ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, https ? 2L : 0L);
    char range[64];
    if (to > 0) {
        std::snprintf(range, sizeof range, "%d-%d", from, to);
    } else {
        std::snprintf(range, sizeof range, "%d-", from);
    }
    curl_easy_setopt(curl, CURLOPT_RANGE, range);
    const CURLcode code = curl_easy_perform(curl);
    result = code;
    if (code == CURLE_OK) {
        return 0;
    }
    m_lastError = "download[" + url + "]: " + curl_easy_strerror(code);
    // A partial file is a hole in the recording: it fails like any error.
    log("CHLSClient::do_download error[%s]\n", m_lastError.c_str());
    return -1;
}

int CHLSClient::downloadIndex(int& result)
{
    moveTo(STATE_DownloadIndex);
    log("CHLSClient::downloadIndex m_m3u[%s]\n", m_url.c_str());
    m_indexText.clear();
    if (do_download(m_url, 0, -1, result) != 0) {
        log("CHLSClient::downloadIndex  failed,m_m3u=%s,error=%s\n", m_url.c_str(), m_lastError.c_str());
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_slices.addIndex(m_indexText, m_baseTime)) {
        m_lastError = "AddIndex fail";
        return -1;
    }
    return 0;
}

int CHLSClient::downloadSlice(int& result)
{
    log("CHLSClient::downloadSlice  starte=%d\n", static_cast<int>(m_state));
    if (m_state == STATE_DownloadOver) {
        log("CHLSClient::downloadSlice  download already over\n");
        return -1;
    }
    if (m_state == STATE_DownloadAbort) {
        return 0;
    }
    float seekTime;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        seekTime = m_seekTime;
    }
    const std::vector<SlicePoint> pairs = m_slices.seekSlice(seekTime);
    if (pairs.empty()) {
        m_lastError = "SeekSlice fail";
        if (m_state == STATE_DownloadSeek) {
            log("CHLSClient::downloadSlice  seek failed\n");
            message(MSG_SeekNotFound);
            moveTo(STATE_DownloadSlice);
        }
        return -1;
    }
    bool seekFound = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        seekFound = m_state == STATE_DownloadSeek;
        if (m_state != STATE_DownloadAbort) {
            m_state = STATE_DownloadSlice;
        }
    }
    // Sent unlocked: owners answer it under locks of their own that their
    // threads hold while they call the control functions.
    if (seekFound) {
        message(MSG_SeekFound);
    }
    std::string points;
    for (size_t k = 0; k < pairs.size(); ++k) {
        char entry[1024];
        std::snprintf(entry, sizeof entry, "%s;kp%d(%s):<%f,%d>-slice%d<%s>", points.c_str(), static_cast<int>(k),
                      kindName(pairs[k].point.kind), pairs[k].point.time, pairs[k].point.offset,
                      static_cast<int>(pairs[k].slice), m_slices.slices[pairs[k].slice].name.c_str());
        points = entry;
    }
    log("seektime:%f,%s#\n", seekTime, points.c_str());

    const auto fetched = [&](int status) { return status == 0 ? 0 : (m_state == STATE_DownloadAbort ? 0 : -1); };
    if (pairs.size() == 2) {
        const KeyPoint& picture = pairs[1].point;
        const long long last = static_cast<long long>(picture.offset) + picture.length - 1;
        const int to = picture.length > 0 && last <= INT_MAX ? static_cast<int>(last) : -1;
        const int status = do_download(sliceUrl(m_slices.slices[pairs[1].slice]), picture.offset, to, result);
        if (status != 0) {
            return fetched(status);
        }
    }
    int status = do_download(sliceUrl(m_slices.slices[pairs[0].slice]), pairs[0].point.offset, -1, result);
    if (status != 0) {
        return fetched(status);
    }
    while (m_slices.next < m_slices.slices.size()) {
        {
            std::unique_lock<std::recursive_mutex> lock(m_lock);
            m_wake.wait_for(lock, std::chrono::milliseconds(10),
                            [&] { return m_state == STATE_DownloadSeek || m_state == STATE_DownloadAbort; });
        }
        if (m_state == STATE_DownloadSeek) {
            return -1;
        }
        status = do_download(sliceUrl(m_slices.slices[m_slices.next]), 0, -1, result);
        if (status != 0) {
            return fetched(status);
        }
        ++m_slices.next;
    }
    return 0;
}

void CHLSClient::run()
{
    int result = 0;
    bool ended = false;
    if (downloadIndex(result) != 0) {
        message(result == CURLE_OPERATION_TIMEDOUT ? MSG_TimedOut : MSG_Error);
        log("CHLSClient::run downloadIndex failed\n");
        ended = true;
    } else {
        message(MSG_IndexRead);
    }
    while (!ended) {
        const int status = downloadSlice(result);
        const int32_t state = m_state;
        if (status == 0) {
            if (state == STATE_DownloadAbort) {
                break;
            }
            moveTo(STATE_DownloadOver);
            message(MSG_AllFetched);
            continue;
        }
        if (state == STATE_DownloadSeek) {
            log("CHLSClient::run downloadSlice seek failed continue to seek\n");
            std::unique_lock<std::recursive_mutex> lock(m_lock);
            m_wake.wait_for(lock, std::chrono::milliseconds(10));
            continue;
        }
        if (state == STATE_DownloadOver) {
            std::unique_lock<std::recursive_mutex> lock(m_lock);
            m_wake.wait_for(lock, std::chrono::milliseconds(500),
                            [&] { return m_state != STATE_DownloadOver; });
            continue;
        }
        if (state == STATE_DownloadAbort) {
            break;
        }
        log("CHLSClient::run downloadSlice error=%s\n", m_lastError.c_str());
        message(result == CURLE_OPERATION_TIMEDOUT ? MSG_TimedOut : MSG_Error);
        ended = true;
    }
    if (ended) {
        // Owners destroy the client on message 5 only: an ended worker waits
        // for the stop, so the client is not lost.
        std::unique_lock<std::recursive_mutex> lock(m_lock);
        m_ended = true;
        m_wake.wait(lock, [&] { return m_state == STATE_DownloadAbort; });
    }
    log("CHLSClient::run abort happen!\n");
    {
        // The owner's abort may still be signalling under the lock: the
        // client is destroyed in the message only once that call is out.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
    }
    message(MSG_Aborted);
}

size_t CHLSClient::writeData(char* data, size_t size, size_t count, void* self)
{
    auto* client = static_cast<CHLSClient*>(self);
    const size_t length = size * count;
    switch (client->m_state) {
    case STATE_DownloadIndex:
        client->m_indexText.append(data, length);
        return length;
    case STATE_DownloadSlice:
    // A resume that came before the pause took hold: the block is delivered, not lost.
    case STATE_DownloadResume:
        client->log("[CHLSClient::wirteDate] m_stream_data callback\n");
        client->m_onData(reinterpret_cast<const unsigned char*>(data), static_cast<unsigned int>(length),
                         client->m_id, client->m_user);
        return length;
    case STATE_DownloadPause:
        client->log("[CHLSClient::wirteDate] Pause\n");
        return CURL_WRITEFUNC_PAUSE;
    case STATE_DownloadAbort:
    case STATE_DownloadSeek:
        client->log("[CHLSClient::wirteDate] ABORT_CURL\n");
        return 0;
    default:
        return length;
    }
}

int CHLSClient::progress(void* self, long long, long long, long long, long long)
{
    auto* client = static_cast<CHLSClient*>(self);
    int32_t state = client->m_state;
    switch (state) {
    case STATE_DownloadResume:
        if (client->m_state.compare_exchange_strong(state, STATE_DownloadSlice)) {
            curl_easy_pause(static_cast<CURL*>(client->m_curl), CURLPAUSE_CONT);
            client->message(MSG_Resumed);
        }
        return 0;
    case STATE_DownloadPause:
        client->log("[CHLSClient::progressCallback] Pause\n");
        curl_easy_pause(static_cast<CURL*>(client->m_curl), CURLPAUSE_RECV);
        return 0;
    case STATE_DownloadAbort:
    case STATE_DownloadSeek:
        client->log("[CHLSClient::progressCallback] abort or seek or done\n");
        return 1;
    default:
        return 0;
    }
}

int CHLSClient::pause()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    log(" CHLSClient::pause\n");
    if (m_state != STATE_DownloadSlice || m_ended) {
        return -1;
    }
    log(" CHLSClient::pause modify\n");
    m_state = STATE_DownloadPause;
    return 0;
}

int CHLSClient::resume()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    log(" CHLSClient::resume\n");
    if (m_state != STATE_DownloadPause || m_ended) {
        return -1;
    }
    log(" CHLSClient::resume modify\n");
    m_state = STATE_DownloadResume;
    return 0;
}

int CHLSClient::abort()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    log(" CHLSClient::abort\n");
    m_state = STATE_DownloadAbort;
    m_wake.notify_all();
    return 0;
}

int CHLSClient::seek(float time)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    log(" CHLSClient::seek\n");
    if (m_synchronous != 0) {
        return 0;
    }
    // The worker of an ended client only waits for the stop.
    if (m_ended) {
        return -1;
    }
    const int32_t state = m_state;
    if (state == STATE_DownloadSlice || state == STATE_DownloadSeek || state == STATE_DownloadOver) {
        log(" CHLSClient::seek modify\n");
        m_state = STATE_DownloadSeek;
    } else if (state == STATE_DownloadResume) {
        // The progress function aborts the paused transfer in this state.
        m_state = STATE_DownloadSeek;
    } else {
        return -1;
    }
    m_seekTime = m_baseTime + time;
    m_wake.notify_all();
    return 0;
}

int CHLSClient::getDuration()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    float sum = m_slices.totalDuration();
    if (!(sum > 0)) {
        // The transfer handle is the worker's once it runs.
        if (m_started && !pthread_equal(pthread_self(), static_cast<pthread_t>(m_thread))) {
            return -1;
        }
        int result = 0;
        if (downloadIndex(result) != 0) {
            return -1;
        }
        sum = m_slices.totalDuration();
    }
    if (!(sum > 0)) {
        return 0;
    }
    return sum >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<int>(sum);
}

} // namespace HLS
} // namespace Orvik

using Orvik::HLS::CHLSClient;

HLSClientHandle hls_client_create(const HLSClientParam* param)
{
    return param != nullptr ? CHLSClient::create(*param) : nullptr;
}

int hls_client_start(HLSClientHandle client) { return client != nullptr ? client->start() : -1; }

int hls_client_pause(HLSClientHandle client) { return client != nullptr ? client->pause() : -1; }

int hls_client_resume(HLSClientHandle client) { return client != nullptr ? client->resume() : -1; }

int hls_client_stop_download(HLSClientHandle client) { return client != nullptr ? client->abort() : -1; }

int hls_client_seek(HLSClientHandle client, float seconds) { return client != nullptr ? client->seek(seconds) : -1; }

int hls_client_get_duration(HLSClientHandle client) { return client != nullptr ? client->getDuration() : -1; }

const char* hls_client_get_error(HLSClientHandle client) { return client != nullptr ? client->getError() : ""; }

void hls_client_destroy(HLSClientHandle client)
{
    if (client == nullptr) {
        return;
    }
    CHLSClient::destroy(client);
}
