/*
 * Caps the bytes sent through a borrowed stream by counting them in time windows. Send opens a new
 * window once the old one has run out, trims each request to what is left and counts only what the
 * stream accepted. WriteV passes its buffers through Send, so both draw on the same budget. Until
 * SetRate is called the limit is zero and nothing passes.
 */
#include "net/NetFramework/SimulatorStream.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/Infra3/Time.h"
#include "net/NetFramework/SockStream.h"

namespace Orvik {
namespace NetFramework {

namespace {

const uint64_t windowMs = 1000;

} // namespace

struct CSimulatorStream::Internal {
    uint32_t limit = 0;
    uint64_t sent = 0;
    uint64_t windowStart = 0;
    CSockStream* stream = nullptr;
    ClockProc clock;

    uint64_t now() const { return clock.empty() ? Infra::CTime::monotonicMilliseconds() : clock(); }
};

CSimulatorStream::CSimulatorStream(const ClockProc& clock) : CSock(-1, sockTypeSimulator), m_internal(new Internal)
{
    m_internal->clock = clock;
    m_internal->windowStart = m_internal->now();
}

CSimulatorStream::~CSimulatorStream()
{
    // The handle belongs to the stream.
    m_handle = -1;
}

int CSimulatorStream::SetStream(CSockStream* stream)
{
    m_internal->stream = stream;
    m_handle = stream != nullptr ? stream->GetHandle() : -1;
    return m_handle;
}

// A megabit is 1048576 bits here: a rate of 8 gives 1048576 bytes per window, and rates from 32768
// up stop at UINT32_MAX.
int CSimulatorStream::SetRate(uint32_t mbps)
{
    // Wider than 32 bits so that high rates do not wrap to a tiny limit.
    m_internal->limit = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(mbps) * (1u << 20) / 8, UINT32_MAX));
    return 0;
}

int CSimulatorStream::Send(const char* data, int len)
{
    Internal& in = *m_internal;
    uint64_t now = in.now();
    if (now - in.windowStart > windowMs) {
        in.windowStart = now;
        in.sent = 0;
    }
    // Also keeps the subtraction below from wrapping when SetRate lowers the limit in mid-window.
    if (in.sent >= in.limit) {
        return 0;
    }
    int n = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(std::max(len, 0)), in.limit - in.sent));
    // With no stream set, the bytes count as sent and are dropped.
    if (in.stream != nullptr) {
        n = in.stream->Send(data, n);
    }
    if (n > 0) {
        in.sent += static_cast<uint64_t>(n);
    }
    return n;
}

int CSimulatorStream::WriteV(const struct iovec* buffers, int count)
{
    if (buffers == nullptr) {
        return -1;
    }
    int total = 0;
    for (int i = 0; i < count; ++i) {
        int wanted = static_cast<int>(std::min<size_t>(buffers[i].iov_len, INT_MAX));
        int n = Send(static_cast<const char*>(buffers[i].iov_base), wanted);
        if (n < 0) {
            return n;
        }
        total += n;
        // Going on after a short send would put later buffers ahead of the unsent bytes.
        if (n < wanted) {
            break;
        }
    }
    return total;
}

} // namespace NetFramework
} // namespace Orvik
