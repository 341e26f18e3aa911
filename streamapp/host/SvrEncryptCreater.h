// The component interface that makes encrypted sources ("ISvrEncryptCreater")
// and the per-sink decryption object it gives. The server's own scheme
// registers "Local.MikeyEncrypt"; the device host registers the second
// scheme as "Local.NWQEncrypt".
#pragma once

#include <cstdint>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "streamapp/config/StreamEncryptConfig.h"
#include "streamsvr/media/data/LiveStreamSource.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {
class IVodStreamSource;
} // namespace StreamSvr

namespace StreamApp {

// Stateless or per sink: one thread at a time.
class IEncryptDecoder {
public:
    virtual ~IEncryptDecoder() = default;
    // Slot 1: the traffic key of a source id; 0 with length set, or -1.
    virtual int getTek(const char* sourceId, uint8_t* buffer, int& length) = 0;
    // Slot 2: region decryption with the second scheme's parameter record.
    virtual int decryptV2(const StreamSvr::CMediaFrame& input, StreamSvr::CMediaFrame& output,
                          const NWQEncryptConfig& config) = 0;
    // Slot 3: whole-body decryption.
    virtual int decrypt(const StreamSvr::CMediaFrame& input, StreamSvr::CMediaFrame& output, const uint8_t* key,
                        int flag) = 0;
};

class ISvrEncryptCreater : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual ISvrEncryptCreater* create() = 0;
    };
    static const char* iid() { return "ISvrEncryptCreater"; }

    // The bodies here set the last error to "not supported" and answer null or false.
    virtual StreamSvr::ILiveStreamSource* createLiveSource(int channel, int subtype, const char* content);
    virtual StreamSvr::IVodStreamSource* createVodSource(const char* content);
    virtual StreamSvr::ILiveStreamSource* createRemoteLiveSource(int channel, int subtype, const char* content);
    virtual bool SetEncryptInfo(int type, const char* key);
    // Slot 9: the caller deletes the decoder.
    virtual IEncryptDecoder* newEncryptDecoder();
    // Slot 10: type 0 live, 1 playback.
    virtual bool setEncryptParam(int type, const NWQEncryptConfig& config);
};

} // namespace StreamApp
} // namespace Orvik
