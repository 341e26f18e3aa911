// A TCP stream throttled to a bit rate: sends through another stream (not
// owned) and lets at most the rate's bytes through per one-second window.
// One owner uses it at a time (see CSock).
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "base/Infra3/Function.h"
#include "net/NetFramework/Sock.h"

namespace Orvik {
namespace NetFramework {

class CSockStream;

class CSimulatorStream : public CSock {
public:
    // Monotonic milliseconds; empty means CTime::monotonicMilliseconds.
    typedef Infra::TFunction0<uint64_t> ClockProc;

    explicit CSimulatorStream(const ClockProc& clock = ClockProc());
    ~CSimulatorStream() override;

    // Shares the stream's handle so that the reactor can watch it.
    int SetStream(CSockStream* stream);
    int SetRate(uint32_t mbps);

    // Bytes let through now, 0 when this window's share is used up.
    int Send(const char* data, int len);
    int WriteV(const struct iovec* buffers, int count);

private:
    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

} // namespace NetFramework
} // namespace Orvik
