/*
 * Turns every TLS call into an immediate failure: the methods ignore their arguments and return
 * what refuse returns, which is -1 after a logged warning.
 */
#include "net/NetFramework/SslStream.h"

#include "base/Infra3/Print.h"
#include "base/Infra3/ThreadId.h"

namespace Orvik {
namespace NetFramework {

CSslStream::CSslStream() : CSock(-1, sockTypeSsl)
{
    // A constructor has no result, so here the refusal shows only in the log.
    refuse();
}

int CSslStream::refuse() const
{
    Infra::printWarn("[%s:%d] this:%p tid:%d, The NetFramework version is not support ssl!\n", __FILE__, __LINE__,
                     static_cast<const void*>(this), Infra::Detail::systemThreadId());
    return -1;
}

int CSslStream::SetCertFile(const char*)
{
    return refuse();
}

int CSslStream::Connect(const CSockAddr*, const CSockAddr*)
{
    return refuse();
}

int CSslStream::Send(const char*, int, int)
{
    return refuse();
}

int CSslStream::Recv(char*, int, int)
{
    return refuse();
}

} // namespace NetFramework
} // namespace Orvik
