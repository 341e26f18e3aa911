// Transformats convert one session's media between the session packet types,
// track by track: one stream parser per track, the per-track RTP records,
// and an optional media adapter that encrypts frames on their way out or
// decrypts them on their way in. The component creates the built-in ones.
#pragma once

#include <cstdint>
#include <memory>
#include <random>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Function.h"
#include "streamsvr/media/mediasession/MediaSessionRecords.h"
#include "streamsvr/media/streamparser/StreamParser.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {

class CSdpParser;
class IMediaAdapter;

// The session packet types of media sessions, data sinks and sources (the
// stream parsers number theirs apart, PacketType).
enum TransformatPacketType : int32_t {
    transformatVX = 0, // VXAV frames, one per media frame
    transformatVXInterleaved = 1, // VXAV frames behind the 6-byte private interleave header
    transformatRtp = 2,
    transformatTsOverRtp = 3,
    transformatRtpVX = 5, // the maker's RTP: whole VXAV frames as payload
    transformatTs = 7, // one transport stream of all tracks
    transformatRaw = 8, // the payload of VXAV frames alone
    transformatNone = 10,
};

class ITransformat;

// A caller's transformat for a (source, destination) pair of session packet
// types that the component does not serve; null when it has none.
typedef Infra::TFunction2<ITransformat*, int, int> TransformatCreateProc;

class ITransformat {
public:
    enum { trackCount = 8 };

    virtual ~ITransformat() = default;
    virtual int setParameter(const SdpInfo* sdp);
    // 1 output ready, 0 nothing to output, -1 failure.
    virtual int inputData(int mediaIndex, CMediaFrame& frame) = 0;
    // 0 one frame produced into out, -1 none.
    virtual int getOutput(int mediaIndex, CMediaFrame& out) = 0;
    virtual int getTrackInfo(int trackId, TrackInfo& out);
    virtual int setTrackId(int trackId, int channel);
    virtual void release() = 0;
    virtual int applyTrackParam(int trackId);
    virtual int setOption(const char* name, const int32_t* value, int length);
    virtual int setMediaAdapter(const std::shared_ptr<IMediaAdapter>& adapter);
};

// Has no lock: its owner (data sink, transformat channel) serialises the calls.
class CTransformat : public ITransformat {
public:
    int inputData(int mediaIndex, CMediaFrame& frame) override;
    int getOutput(int mediaIndex, CMediaFrame& out) override;
    int getTrackInfo(int trackId, TrackInfo& out) override;
    int setTrackId(int trackId, int channel) override;
    void release() override;
    int setOption(const char* name, const int32_t* value, int length) override;
    int setMediaAdapter(const std::shared_ptr<IMediaAdapter>& adapter) override;

protected:
    CTransformat();
    ~CTransformat() override;

    enum MediaSide {
        mediaReceived, // selection 1: all but "sendonly", by position; 0: "sendonly", by control
        mediaSent, // selection 1: "sendonly", by position; 0: "recvonly", by control
    };

    static bool validTrack(int trackId) { return trackId >= 0 && trackId < trackCount; }
    // The track id of a media section the side takes, or takenNot.
    enum { takenNot = -2 };
    static int takenTrackId(const CSdpParser& parser, int index, int selection, MediaSide side);
    int create_stream_parser(int trackId, int srcType, int dstType);
    // A draw of the object's own generator.
    uint32_t random() { return m_random(); }

    int32_t m_dst_packet_type;
    CStreamParserPtr m_stream_parser[trackCount];
    TrackInfo m_track_info[trackCount];
    int32_t m_packet_size;
    int32_t m_src_packet_type;
    int32_t m_sum_verify;

private:
    // The encrypting hook of destination 5: 1 with the encrypted frame in
    // frame, else the answer for a frame that must not go on (0 or -1).
    int encrypt(int mediaIndex, CMediaFrame& frame);

    std::mt19937 m_random;
    uint8_t m_input_errors;
    std::shared_ptr<IMediaAdapter> m_adapter;
    CMediaFrame m_adapter_frame;
};

class IStreamParseCreater : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IStreamParseCreater* create() = 0;
    };
    static const char* iid() { return "IStreamSvrStreamParseCreater"; }

    // Null for a source type without a transformat.
    virtual ITransformat* createTransformat(int srcPacketType, int dstPacketType) = 0;
};

// Stateless: any thread.
class CStreamParseCreater : public IStreamParseCreater {
public:
    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    ITransformat* createTransformat(int srcPacketType, int dstPacketType) override;
};

class CStreamParseCreaterFactory : public IStreamParseCreater::IFactory {
public:
    CStreamParseCreaterFactory();
    ~CStreamParseCreaterFactory() override;

    const char* getClassID() override;
    IStreamParseCreater* create() override;
};

// Registers the factory on the first call.
void initStreamSvrParseCreaterComponent();

} // namespace StreamSvr
} // namespace Orvik
