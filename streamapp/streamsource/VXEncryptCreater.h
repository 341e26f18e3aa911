// The server's own encryption component ("ISvrEncryptCreater", class id
// "Local.MikeyEncrypt"): it makes the MIKEY-keyed sources and the decoders
// the talk sinks decrypt with.
#pragma once

#include "streamapp/host/SvrEncryptCreater.h"

namespace Orvik {
namespace StreamApp {

class CVXEncryptLiveStreamSource;
class CVXEncryptRemoteLiveStreamSource;
class CVXEncryptVodStreamSource;

// Stateless: any thread.
class CEncryptDecoder : public IEncryptDecoder {
public:
    int getTek(const char* sourceId, uint8_t* buffer, int& length) override;
    int decryptV2(const StreamSvr::CMediaFrame& input, StreamSvr::CMediaFrame& output,
                  const NWQEncryptConfig& config) override;
    int decrypt(const StreamSvr::CMediaFrame& input, StreamSvr::CMediaFrame& output, const uint8_t* key,
                int flag) override;
};

// One per source made: the creation procedure makes a creator, the source,
// hands the key over and lets the creator go; the sources live on. One
// thread at a time.
class CSVRVXEncryptCreater : public ISvrEncryptCreater {
public:
    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    StreamSvr::ILiveStreamSource* createLiveSource(int channel, int subtype, const char* content) override;
    StreamSvr::IVodStreamSource* createVodSource(const char* content) override;
    StreamSvr::ILiveStreamSource* createRemoteLiveSource(int channel, int subtype, const char* content) override;
    // type 0: the live source made (else the relayed one); 1: the playback.
    bool SetEncryptInfo(int type, const char* key) override;
    IEncryptDecoder* newEncryptDecoder() override;

private:
    CVXEncryptLiveStreamSource* m_live = nullptr;
    CVXEncryptVodStreamSource* m_vod = nullptr;
    CVXEncryptRemoteLiveStreamSource* m_remote = nullptr;
};

class CSvrEncryptCreaterFactory : public ISvrEncryptCreater::IFactory {
public:
    CSvrEncryptCreaterFactory();
    ~CSvrEncryptCreaterFactory() override;
    const char* getClassID() override;
    ISvrEncryptCreater* create() override;
};

// Registers the factory once per process; it is unregistered at exit.
void registerSvrEncryptCreater();

} // namespace StreamApp
} // namespace Orvik
