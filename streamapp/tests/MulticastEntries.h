// Multicast configuration entries of the tests: channel 0's main stream to
// a group and port, and the remote entry that stands for local channel 0.
#pragma once

#include "streamapp/config/ConfigRecords.h"
#include "streamapp/host/DevInputs.h"

namespace Orvik {
namespace MulticastTest {

inline StreamApp::MulticastItemConfig entryOf(const char* group, int port, int ttl = 1, bool enable = true)
{
    StreamApp::MulticastItemConfig entry;
    entry.enable = enable;
    entry.channel = 0;
    entry.streamType = "Main";
    entry.multicastAddr = group;
    entry.port = port;
    entry.ttl = ttl;
    return entry;
}

inline StreamApp::CRemoteChannelsConfig remoteOfChannel0(bool enable)
{
    StreamApp::CRemoteChannelsConfig remote;
    StreamApp::RemoteChannelItemConfig item;
    item.enable = enable;
    item.channel = -Media::videoInputCount();
    remote.m_channels.push_back(item);
    return remote;
}

} // namespace MulticastTest
} // namespace Orvik
