// One destination packet type of a data source: converts each frame of the
// stream once through its transformat and hands the output to the attached
// data procedures, or puts it into one media buffer shared by the attached
// stream senders.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/Infra3/Function.h"
#include "streamsvr/media/mediasession/MediaSessionRecords.h"
#include "streamsvr/media/transformat/ProcList.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace NetFramework {
class CMediaBuffer;
class CMediaStreamSender;
} // namespace NetFramework

namespace StreamSvr {

class IMediaAdapter;
class ITransformat;

// input runs on the source's delivery thread, attach and detach on the
// sessions' threads; the lock guards the sender list, the media buffer
// pointer and the count; the procedure list has its own, the buffer too.
class CTransformatChannel {
public:
    // (media index, frame).
    typedef Infra::TFunction2<void, int, CMediaFrame&> DataProc;
    enum { procCapacity = 256 };

    // Takes the transformat (may be null: frames pass through).
    static CTransformatChannel* create(ITransformat* transformat);
    void destroy();

    // With a sender: it joins the shared media buffer; else the procedure
    // joins the list. The attachment count, or -1.
    int attach(const DataProc& proc, NetFramework::CMediaStreamSender* sender);
    // Returns only after a running call of the procedure on another thread
    // has ended. The attachment count, or -1.
    int detach(const DataProc& proc, NetFramework::CMediaStreamSender* sender);
    int32_t getAttachCount();
    int input(int mediaIndex, CMediaFrame& frame);
    int setParameter(const SdpInfo* sdp);
    int setTrackId(int trackId, int channel);
    int applyTrackParam(int trackId);
    int setMediaAdapter(const std::shared_ptr<IMediaAdapter>& adapter);
    int getTrackInfo(TrackInfo& out, int trackId);

private:
    explicit CTransformatChannel(ITransformat* transformat);
    ~CTransformatChannel();

    // The output to the procedures or into the buffer.
    void deliver(int mediaIndex, CMediaFrame& out);

    ITransformat* m_transformat;
    ProcList<DataProc> m_procs;
    int32_t m_attach_count;
    std::mutex m_lock;
    TrackInfo m_track_info[8];
    NetFramework::CMediaBuffer* m_media_buffer;
    std::vector<NetFramework::CMediaStreamSender*> m_senders;
    std::atomic<bool> m_parameter_set;
};

} // namespace StreamSvr
} // namespace Orvik
