// Fuzzed encoder packets into the local live source without encoders: pieces
// with any marks and whole sizes into the frame assembly, then the joined
// frames through the description, the frame levels and the encoding-change
// check, video and audio, in every state the description goes through.
// With bit 4 of the first byte the frames go to the relay's remote source
// instead, as its relay stream hands them over: null frames among them, and
// op bit 2 flips the started and stopping states between frames.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "net/NetFramework/NetThread.h"

#include "streamapp/streamsource/LocalLiveStreamSource.h"
#include "streamapp/streamsource/RemoteLiveStreamSource.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using StreamSvrFuzz::check;

using namespace Orvik;
using namespace Orvik::StreamApp;

namespace {

class CFuzzedSource : public CLocalLiveStreamSource {
public:
    CFuzzedSource(uint8_t flags) : CLocalLiveStreamSource(0, 0)
    {
        m_videoEnable = (flags & 1) != 0;
        m_audioEnable = (flags & 2) != 0;
        m_awaiting[0] = 0;
        if ((flags & 4) != 0) {
            m_awaiting[1] = 1;
            m_audioTable.count = 2;
            m_audioTable.entry[1].audioChannelNO = 1;
            m_audioTable.entry[1].enable = 1;
        }
        m_assist.uses = (flags & 8) != 0 ? 1 : 0;
        m_eventProc = SourceEventProc(&CFuzzedSource::onEvent, this);
        m_dataProc = SourceDataProc(&CFuzzedSource::onFrame, this);
    }
    ~CFuzzedSource() override = default;

    void onEvent(int event, StreamSvr::SdpInfo* info)
    {
        check(info != nullptr);
        check(strnlen(info->sdp, sizeof(info->sdp)) < sizeof(info->sdp));
        check(event == 0 || event == 1 || event == 2 || event == 12 || event == 14);
    }
    void onFrame(int index, StreamSvr::CMediaFrame& frame)
    {
        check(index >= 0 && index < 8);
        check(frame.valid());
        int level = frame.getLevel();
        check(level == -11 || (level >= 1 && level <= 4));
    }
};

// Remote sources not yet deleted by the reactor.
std::atomic<int> s_remotes{0};

// The remote source without a relay stream. A network handler: the reactor
// deletes it after its release, which the input waits for.
class CFuzzedRemote : public CRemoteLiveStreamSource {
public:
    explicit CFuzzedRemote(uint8_t flags) : CRemoteLiveStreamSource(0, (flags & 0x20) != 0 ? 4 : 0)
    {
        m_eventProc = SourceEventProc(&CFuzzedRemote::onEvent, this);
        m_dataProc = SourceDataProc(&CFuzzedRemote::onFrame, this);
        m_started = (flags & 0x40) != 0;
        m_assistUses = (flags & 8) != 0 ? 1 : 0;
        ++s_remotes;
    }
    ~CFuzzedRemote() override { --s_remotes; }

    void flip(int how)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if ((how & 1) != 0) {
            m_started = !m_started;
        } else {
            m_stopping = !m_stopping.load();
        }
    }
    void onEvent(int event, StreamSvr::SdpInfo* info)
    {
        check(info != nullptr);
        check(strnlen(info->sdp, sizeof(info->sdp)) < sizeof(info->sdp));
        check(event == 0 || event == 1 || event == 4 || event == 12 || event == 14);
        if (event == 0 || event == 12 || event == 14) {
            check(info->sdp[0] != '\0');
        }
    }
    void onFrame(int index, StreamSvr::CMediaFrame& frame)
    {
        check(index >= 0 && index < 8);
        check(m_started);
        check(frame.valid());
        int level = frame.getLevel();
        check(level == -11 || (level >= 1 && level <= 3));
    }
};

struct Reader {
    const uint8_t* at;
    size_t left;
    bool take(size_t count, const uint8_t*& out)
    {
        if (left < count) {
            return false;
        }
        out = at;
        at += count;
        left -= count;
        return true;
    }
    int byte() { const uint8_t* b; return take(1, b) ? *b : -1; }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    check(NetFramework::InitNetFramework(2, 0) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    Reader in { bytes, size };
    int flags = in.byte();
    if (flags < 0) {
        return 0;
    }
    if ((flags & 0x10) != 0) {
        CFuzzedRemote& remote = *new CFuzzedRemote(static_cast<uint8_t>(flags));
        for (int frames = 0; frames < 64; ++frames) {
            const uint8_t* head;
            // op, frame type, length (2 bytes), new-format flag
            if (!in.take(5, head)) {
                break;
            }
            if ((head[0] & 4) != 0) {
                remote.flip(head[0]);
            }
            if ((head[0] & 3) == 3) {
                remote.handle_frame(Stream::CMediaFrame());
                continue;
            }
            size_t length = std::min<size_t>(static_cast<size_t>(head[2] | head[3] << 8), in.left);
            const uint8_t* data;
            in.take(length, data);
            Stream::CMediaFrame frame(length);
            frame.resize(0);
            frame.putBuffer(length > 0 ? data : reinterpret_cast<const uint8_t*>(""), length);
            frame.setType((head[0] & 1) != 0 ? 'A' : head[1]);
            frame.setNewFormat((head[4] & 1) != 0 ? 1 : 0);
            remote.handle_frame(frame);
        }
        remote.release();
        while (s_remotes.load() != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return 0;
    }
    CFuzzedSource* source = new CFuzzedSource(static_cast<uint8_t>(flags));
    for (int pieces = 0; pieces < 64; ++pieces) {
        const uint8_t* head;
        // op, marks, frame type, whole size (2 bytes), piece length (2 bytes), new-format flag
        if (!in.take(8, head)) {
            break;
        }
        size_t length = std::min<size_t>(static_cast<size_t>(head[5] | head[6] << 8), in.left);
        const uint8_t* data;
        in.take(length, data);
        Stream::CMediaFrame piece(length);
        piece.resize(0);
        piece.putBuffer(length > 0 ? data : reinterpret_cast<const uint8_t*>(""), length);
        piece.setType(head[2]);
        uint8_t* header = piece.getExtBuffer();
        bool audio = (head[0] & 1) != 0;
        header[0] = (head[0] & 2) != 0 ? 'X' : (audio ? 'A' : 'V');
        header[1] = head[1] & 1;
        header[2] = (head[1] >> 1) & 1;
        header[18] = head[2];
        header[22] = head[7] & 7;
        uint32_t whole = static_cast<uint32_t>(head[3] | head[4] << 8);
        memcpy(header + 24, &whole, sizeof(whole));
        piece.setNewFormat((head[7] & 8) != 0 ? 1 : 0);
        if (audio) {
            source->on_audio_proc((head[0] >> 2) & 3, piece);
        } else {
            source->on_video_proc(0, piece);
        }
    }
    source->release();
    return 0;
}
