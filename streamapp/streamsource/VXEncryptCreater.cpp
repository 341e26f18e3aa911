/*
 * Supplies the encryption component behind class id "Local.MikeyEncrypt": a factory hands out
 * creators, and a creator makes an encrypted source and passes the key to it. The creator
 * remembers what it made in plain pointers, so SetEncryptInfo has to follow the create call on the
 * same object. The decoder is the receiving side: it fetches a talk track's key from
 * VXEncryptHelper and forwards frames to the shared decrypt functions.
 */
#include "streamapp/streamsource/VXEncryptCreater.h"

#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/streamsource/VXEncryptHelper.h"
#include "streamapp/streamsource/VXEncryptStreamSource.h"
#include "streamsvr/util/FrameEncrypt.h"

#define CREATER_LOG(severity, format, ...) RTSP_LOG(this, "SvrEncryptCreater", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

int CEncryptDecoder::getTek(const char* sourceId, uint8_t* buffer, int& length)
{
    return VXEncryptHelper::instance().getTek(sourceId, buffer, length);
}

int CEncryptDecoder::decryptV2(
    const StreamSvr::CMediaFrame& input, StreamSvr::CMediaFrame& output, const NWQEncryptConfig& config)
{
    return StreamSvr::decryptFrameV2(input, output, config.settings);
}

int CEncryptDecoder::decrypt(
    const StreamSvr::CMediaFrame& input, StreamSvr::CMediaFrame& output, const uint8_t* key, int flag)
{
    return StreamSvr::decryptFrame(input, output, key, flag);
}

// Deletes the creator alone. The source pointers are not owned, so a source already handed to the
// caller stays alive.
void CSVRVXEncryptCreater::destroy() { delete this; }

Infra::CModuleVersion CSVRVXEncryptCreater::getVersion() const
{
    return Infra::CModuleVersion("CSVRVXEncryptCreater", 1, 0, 0, "$Rev: 0 $", "Jul 28 2016");
}

StreamSvr::ILiveStreamSource* CSVRVXEncryptCreater::createLiveSource(int channel, int subtype, const char* content)
{
    // A refused create leaves null here, so a later SetEncryptInfo does not mistake it for a
    // source.
    m_live = CVXEncryptLiveStreamSource::create(channel, subtype, content);
    return m_live;
}

StreamSvr::IVodStreamSource* CSVRVXEncryptCreater::createVodSource(const char* content)
{
    m_vod = CVXEncryptVodStreamSource::create(content);
    return m_vod;
}

StreamSvr::ILiveStreamSource* CSVRVXEncryptCreater::createRemoteLiveSource(
    int channel, int subtype, const char* content)
{
    m_remote = CVXEncryptRemoteLiveStreamSource::create(channel, subtype, content);
    return m_remote;
}

bool CSVRVXEncryptCreater::SetEncryptInfo(int type, const char* key)
{
    // For type 0 the local live source is tried first, the relayed one second. With just a relayed
    // source made, type 0 reaches m_remote, while type 1 finds no playback source and ends in the
    // error below.
    if (type == 0 && m_live != nullptr) {
        m_live->SetEncryptInfo(key);
        return true;
    }
    if (type == 0 && m_remote != nullptr) {
        m_remote->SetEncryptInfo(key);
        return true;
    }
    if (type == 1 && m_vod != nullptr) {
        m_vod->SetEncryptInfo(key);
        return true;
    }
    CREATER_LOG(Error, "SetEncryptInfo error, type:%d, m_livestreamsource:%p, m_vodstreamsource:%p, "
                       "m_remotelivestreamsource:%p \n",
        type, static_cast<void*>(m_live), static_cast<void*>(m_vod), static_cast<void*>(m_remote));
    return false;
}

IEncryptDecoder* CSVRVXEncryptCreater::newEncryptDecoder() { return new CEncryptDecoder(); }

CSvrEncryptCreaterFactory::CSvrEncryptCreaterFactory() { registerFor(ISvrEncryptCreater::iid()); }

CSvrEncryptCreaterFactory::~CSvrEncryptCreaterFactory() { unregisterFor(ISvrEncryptCreater::iid()); }

const char* CSvrEncryptCreaterFactory::getClassID() { return "Local.MikeyEncrypt"; }

ISvrEncryptCreater* CSvrEncryptCreaterFactory::create() { return new CSVRVXEncryptCreater(); }

// The function-local static is built on the first call, under the language's one-time
// initialisation, so repeated or concurrent calls still register one factory.
void registerSvrEncryptCreater() { static CSvrEncryptCreaterFactory factory; }

} // namespace StreamApp
} // namespace Orvik
