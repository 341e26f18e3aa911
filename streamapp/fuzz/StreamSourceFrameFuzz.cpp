// Fuzzed encoder packets into the local live source without encoders: pieces
// with any marks and whole sizes into the frame assembly, then the joined
// frames through the description, the frame levels and the encoding-change
// check, video and audio, in every state the description goes through.
#include <cstdint>
#include <cstring>

#include "streamapp/streamsource/LocalLiveStreamSource.h"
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    Reader in { bytes, size };
    int flags = in.byte();
    if (flags < 0) {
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
