// The manager's process-wide services: the crash report, the component
// log's settings and the statistics reporter, which all act on the whole
// process rather than on one manager.
#include "window/reporter/manager/ReporterManager.h"
#include "window/videowindowmanager/CrashDump.h"
#include "window/videowindowmanager/LogInfo.h"
#include "window/videowindowmanager/VideoWindowManager.h"

// Hands each call on to a free function of the window or reporter code and passes any result back
// unchanged. No method here touches a member of the manager or asks ready(), so they need neither
// a container nor a player manager. Text is copied from QString into std::string on the way: UTF-8
// for the reporter, the locale's encoding for the log file name.
void VideoWindowManager::initExceptionFilter()
{
    Orvik::Window::installCrashHandler();
}

void VideoWindowManager::setLogInfo(int level, QString fileName, int maxSize, int fileMode)
{
    // A character the locale cannot encode does not survive this conversion, so such a file name
    // reaches the log settings altered.
    Orvik::Window::applyLogInfo(level, fileName.toLocal8Bit().toStdString(), maxSize, fileMode);
}

void VideoWindowManager::initReporterComponent(const QString& host, unsigned short port, int protocolType,
                                               unsigned int signalTimeout)
{
    // The namespace must stay: the bare name would find this member first, which takes a QString
    // and not a std::string.
    Orvik::TVCommon::initReporterComponent(host.toStdString(), port, protocolType, signalTimeout);
}

bool VideoWindowManager::addDeviceInfo(const QString& deviceIds)
{
    // The text goes on whole, without being split or checked here; a null QString arrives as an
    // empty string.
    return Orvik::TVCommon::addDeviceInfo(deviceIds.toStdString());
}

bool VideoWindowManager::deleteDeviceInfo(const QString& deviceIds)
{
    return Orvik::TVCommon::deleteDeviceInfo(deviceIds.toStdString());
}

int VideoWindowManager::getStreamMode(const QString& deviceId, int channelId, int streamId)
{
    return Orvik::TVCommon::getStreamMode(deviceId.toStdString(), channelId, streamId);
}

bool VideoWindowManager::reportPullStream(const QString& clientId, const QString& deviceId, int channelId,
                                          int streamId, int streamMode)
{
    // Client before device, then channel, stream and mode: neighbours share a type, so a swapped
    // pair would still compile.
    return Orvik::TVCommon::reportPullStream(clientId.toStdString(), deviceId.toStdString(), channelId, streamId,
                                             streamMode);
}

bool VideoWindowManager::reportStopPullStream(const QString& clientId, const QString& deviceId, int channelId,
                                              int streamId)
{
    return Orvik::TVCommon::reportStopPullStream(clientId.toStdString(), deviceId.toStdString(), channelId,
                                                 streamId);
}

bool VideoWindowManager::reportP2PTraversalInfo(const QString& deviceId, const QString& deviceNatIp,
                                                unsigned short deviceNatPort, const QString& clientNatIp,
                                                unsigned short clientNatPort, int traversalInfo)
{
    // The device's address and port go before the client's; exchanging the two pairs would compile
    // as well.
    return Orvik::TVCommon::reportP2PTraversalInfo(deviceId.toStdString(), deviceNatIp.toStdString(), deviceNatPort,
                                                   clientNatIp.toStdString(), clientNatPort, traversalInfo);
}
