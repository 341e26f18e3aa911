// TCP listener. One owner uses it at a time (see CSock).
#pragma once

#include <memory>

#include "net/NetFramework/Sock.h"

namespace Orvik {
namespace NetFramework {

class CSockStream;

class CSockAcceptor : public CSock {
public:
    CSockAcceptor();

    // Binds local (SO_REUSEADDR) and listens; the family comes from local.
    int Open(const CSockAddr* local);
    // Hands the next connection to stream, which must hold no handle, and
    // fills peer. -1 when none is waiting (not logged).
    int Accept(CSockStream& stream, CSockAddr* peer = nullptr);
    // The next connection in a new stream, or null.
    std::unique_ptr<CSockStream> Accept(CSockAddr* peer = nullptr);
};

} // namespace NetFramework
} // namespace Orvik
