/*
 * Turns reported links into proxy channels and keeps those channels running. The link server calls
 * onLinkThroughNotify, which adds a channel to a table under m_lock; the event driver calls
 * periodic, which drops channels that report themselves dead and gives the others a heartbeat.
 * Heartbeats, statistics and pairing work on a copy of the table, whose shared pointers keep a
 * channel alive even if another thread removes it meanwhile. Option calls go either to the link
 * server or to the shared option store.
 */
#include "tunnel/Proxy/ProxyServerImpl.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/Infra3/Time.h"
#include "tunnel/Proxy/ProxyChannelClient.h"
#include "tunnel/net/Address.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::logError;
using NATTraver::logTrace;
using NATTraver::logWarning;

CProxyServerImpl::CProxyServerImpl(
    const char* host, int port, const char* password, const char* deviceId, int /*unused1*/, int /*unused2*/,
    const Memory::TSharedPtr<CProxyServerConfig>& config)
    : m_lastLongTime(Infra::CTime::monotonicMilliseconds())
    , m_config(config ? config : Memory::TSharedPtr<CProxyServerConfig>(new CProxyServerConfig()))
{
    // Made before the link server, so the periodic work is in place by the time a link can be
    // reported. Until then its passes find an empty table.
    m_driver = Memory::TSharedPtr<CProxyEventDriver>(
        new CProxyEventDriver(ProxyTask(&CProxyServerImpl::periodic, this), 1));
    // A colon occurs in an IPv6 literal but not in a host name or an IPv4 address. The switch is
    // set before the link server is made, because that server gets the same host.
    if (host != nullptr && std::strchr(host, ':') != nullptr) {
        NATTraver::Address::setIpv6Enabled(true);
        NAT_LOG(logWarning, "Enable Ipv6\n");
    } else {
        NATTraver::Address::setIpv6Enabled(false);
    }
    m_front = new CLinkThroughServer(host != nullptr ? host : "", port, password != nullptr ? password : "",
        deviceId != nullptr ? deviceId : "", LinkReportProc(&CProxyServerImpl::onLinkThroughNotify, this), m_config);
    CProxyChannelClient::seedSessionIds();
}

CProxyServerImpl::~CProxyServerImpl()
{
    // Its thread first: no link is reported afterwards.
    delete m_front;
    m_front = nullptr;
    // The driver's task holds a raw pointer to this object, so the driver goes before the table it
    // walks is emptied.
    m_driver.reset();
    std::list<ProxyChannelServerPtr> channels;
    {
        Infra::CGuard guard(m_lock);
        // Swapped out so that the channels' destructors run without m_lock, which a receive thread
        // inside onPtcpChannelSwitch may be waiting for.
        channels.swap(m_channels);
    }
    channels.clear();
}

// Port guessing belongs to the link server and is tested first; relay, link switch and ids above
// optionRemoteCommand are refused here. The rest is judged by the store: 12 fails in this method,
// 11 reaches setConfig.
bool CProxyServerImpl::setProxyOption(unsigned int option, int value)
{
    if (option == optionPortGuess) {
        bool ok = m_front->setProxyOption(option, value);
        NAT_LOG(logTrace, "set proxy option[PortGuess] value[%d]\r\n", value);
        return ok;
    }
    if (option == optionRelay || option == optionLinkSwitch || option > optionRemoteCommand) {
        NAT_LOG(logError, "Invalid option[%u].\r\n", option);
        return false;
    }
    return m_config->setConfig(option, value);
}

// Routes ids as setProxyOption does; a refused id gives -1, the same answer the store has for an
// id it does not know.
int CProxyServerImpl::getProxyOption(unsigned int option)
{
    if (option == optionPortGuess) {
        return m_front->getProxyOption(option);
    }
    if (option == optionRelay || option == optionLinkSwitch || option > optionRemoteCommand) {
        NAT_LOG(logError, "Invalid option[%u].\r\n", option);
        return -1;
    }
    return m_config->getConfig(option);
}

int CProxyServerImpl::getServerState() { return m_front->getServerState(); }

bool CProxyServerImpl::setDeviceInfo(const char* info) { return m_front->setDeviceInfo(info); }

int CProxyServerImpl::setLogLevel(int level)
{
    NATTraver::setPrintLogLevel(level);
    return level;
}

int CProxyServerImpl::getLinkCount() { return m_front->getLinkCount(); }

// A report already in progress works on its own copy, so the previous observer may still be called
// once after this returns.
void CProxyServerImpl::setLinkObserver(const LinkReportProc& observer)
{
    Infra::CGuard guard(m_lock);
    m_observer = observer;
}

size_t CProxyServerImpl::getChannelCount()
{
    Infra::CGuard guard(m_lock);
    return m_channels.size();
}

// A success without a result makes no channel, yet the observer is told of it, as of failures, so
// it must accept a null result.
void CProxyServerImpl::onLinkThroughNotify(int event, LinkThroughResult* result, int kind)
{
    LinkReportProc observer;
    {
        Infra::CGuard guard(m_lock);
        observer = m_observer;
    }
    if (event != linkSuccess || result == nullptr) {
        NAT_LOG(logError, "Invalid notify State!\n");
    } else {
        NAT_LOG(logTrace, "Link Through Success!\n");
        // Built before m_lock is taken; the lock covers just the insertion.
        ProxyChannelServerPtr channel(new CProxyChannelServer(result->peerId, result->socket, result->connection,
            result->channelType, m_config, kind,
            CProxyChannelServer::SwitchHandler(&CProxyServerImpl::onPtcpChannelSwitch, this)));
        Infra::CGuard guard(m_lock);
        m_channels.push_back(channel);
    }
    // Called without m_lock and after the insertion, so an observer may call getChannelCount and
    // finds the new channel counted.
    if (!observer.empty()) {
        observer(event, result, kind);
    }
}

bool CProxyServerImpl::onPtcpChannelSwitch(uint32_t id1, uint32_t id2)
{
    std::vector<ProxyChannelServerPtr> channels;
    {
        Infra::CGuard guard(m_lock);
        channels.assign(m_channels.begin(), m_channels.end());
    }
    // Paired outside the lock: the channels take their own locks.
    return pairProxyChannels(channels, id1, id2);
}

void CProxyServerImpl::periodic()
{
    // Runs before the copy is taken, so a channel released in this pass gets no further heartbeat.
    longTimeTaskDeal(Infra::CTime::monotonicMilliseconds());
    // On a copy, outside the table lock: a resume under a channel's receive lock takes it, so holding it deadlocked.
    std::vector<ProxyChannelServerPtr> channels;
    {
        Infra::CGuard guard(m_lock);
        channels.assign(m_channels.begin(), m_channels.end());
    }
    for (const ProxyChannelServerPtr& channel : channels) {
        channel->heartbeat();
    }
}

void CProxyServerImpl::longTimeTaskDeal(uint64_t now)
{
    // Limits the pass to one per 1000 ms: after a pass at 5000, a call at 5999 returns and one at
    // 6000 runs.
    if (now < m_lastLongTime + 1000) {
        return;
    }
    m_lastLongTime = now;
    std::vector<ProxyChannelServerPtr> channels;
    {
        Infra::CGuard guard(m_lock);
        channels.assign(m_channels.begin(), m_channels.end());
    }
    std::vector<ProxyChannelServerPtr> dead;
    for (const ProxyChannelServerPtr& channel : channels) {
        if (!channel->longTimeTaskDeal(now)) {
            dead.push_back(channel);
        }
    }
    if (dead.empty()) {
        return;
    }
    {
        Infra::CGuard guard(m_lock);
        for (const ProxyChannelServerPtr& channel : dead) {
            NAT_LOG(logTrace, "release proxy channel server\n");
            m_channels.remove(channel);
        }
    }
    // Destroyed here, outside the lock.
    channels.clear();
    // With the table entries gone, these two vectors may hold the last references, so both have to
    // be emptied for the channel to be destroyed.
    dead.clear();
}

void CProxyServerImpl::getAllStat(const Memory::TSharedPtr<P2PStatList>& list)
{
    if (!list) {
        return;
    }
    std::vector<ProxyChannelServerPtr> channels;
    {
        Infra::CGuard guard(m_lock);
        channels.assign(m_channels.begin(), m_channels.end());
    }
    // The old array is freed here, so records must be null or come from new[] when the caller
    // passes the list in.
    delete[] list->records;
    list->count += static_cast<int>(channels.size());
    // One record more than the count keeps an all-zero record at the end: with an incoming count
    // of 0 and three channels, four are made and the first three filled.
    list->records = new P2PStat[list->count + 1];
    std::memset(list->records, 0, sizeof(P2PStat) * (list->count + 1));
    for (size_t i = 0; i < channels.size(); ++i) {
        P2PStat& record = list->records[i];
        record.state = 1;
        channels[i]->getRemoteInfo(&record.remote);
        channels[i]->getStatistics(&record.statistics);
    }
}

void CProxyServerImpl::getStreamStatus(std::list<PtcpStatus>& statuses)
{
    std::vector<ProxyChannelServerPtr> chosen;
    {
        Infra::CGuard guard(m_lock);
        bool audio = false;
        bool video = false;
        // The flags let one channel of each type through: for video, audio, video in the table,
        // the first two are chosen and the third is skipped.
        for (const ProxyChannelServerPtr& channel : m_channels) {
            int type = channel->getStreamType();
            if (type == streamAudio && !audio) {
                audio = true;
            } else if (type == streamVideo && !video) {
                video = true;
            } else {
                continue;
            }
            chosen.push_back(channel);
        }
    }
    // Asked outside the table lock: the status takes the channels' own
    // locks and PhonyTcp's.
    for (const ProxyChannelServerPtr& channel : chosen) {
        PtcpStatus status;
        if (channel->getStatus(&status)) {
            status.reserved = static_cast<uint32_t>(channel->getStreamType());
        }
        statuses.push_back(status);
    }
}

} // namespace Tou
} // namespace Orvik
