// The TLS stream that this system does not offer: every operation logs and
// fails, so its users take their connect-failure paths.
#pragma once

#include "net/NetFramework/Sock.h"

namespace Orvik {
namespace NetFramework {

class CSslStream : public CSock {
public:
    CSslStream();

    int SetCertFile(const char* path);
    int Connect(const CSockAddr* remote, const CSockAddr* local = nullptr);
    int Send(const char* data, int len, int timeoutMs);
    int Recv(char* buf, int len, int timeoutMs);

private:
    int refuse() const;
};

} // namespace NetFramework
} // namespace Orvik
