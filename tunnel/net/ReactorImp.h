// The socket reactor of the tunnel stack: watches descriptors for
// readability and calls one handler per ready descriptor.
#pragma once

#include <sys/time.h>

#include "base/Infra3/Function.h"

namespace Orvik {
namespace Tou {

// The handler answers true to keep watching its descriptor.
typedef Infra::TFunction1<bool, int> FdHandler;

class IReactorImp {
public:
    virtual ~IReactorImp() = default;
    // 0 after a pass or a time-out; -1 when nothing is registered or the wait failed.
    virtual int dispatch(const struct timeval& timeout) = 0;
    virtual const char* getName() = 0;
    virtual int getFdCount() = 0;
    virtual int registFd(int fd, const FdHandler& handler) = 0;
    virtual int unregistFd(int fd) = 0;
};

// Every type gives the select reactor (callers pass 2); ownerThread is the
// system id of the thread expected to register and dispatch.
IReactorImp* createReactor(int type, int ownerThread);

} // namespace Tou
} // namespace Orvik
