// Helpers of the transport tests: the reactor, a connected stream pair with
// a blocking peer end, reading what arrived, a recorder of data callbacks,
// a stand-in for the adaptive sender's strategy and the real sender's
// handler threads.
#pragma once

#include <atomic>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/ReactorSupport.h"
#include "streamsvr/transport/TransportStrategy.h"
#include "streamsvr/util/MediaFrame.h"

namespace TransportTest {

// The calling thread's kernel id.
inline int currentThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

// Waits until the thread of the id (0 until it is known) has done its work
// or sleeps in a lock's wait; false when neither came.
inline bool doneOrBlocked(const std::atomic<int>& thread, const std::atomic<bool>& done)
{
    const std::string waiting = std::to_string(SYS_futex) + " ";
    return Orvik::Test::eventually([&] {
        int id = thread;
        return done
            || (id != 0
                && Orvik::Test::readFile("/proc/self/task/" + std::to_string(id) + "/syscall").rfind(waiting, 0) == 0);
    });
}

// A connected AF_UNIX stream pair: ours (non-blocking, for the transport)
// and the peer's end, read by the test.
struct SocketPair {
    int ours = -1;
    int peer = -1;

    SocketPair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            ours = fds[0];
            peer = fds[1];
            fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK);
        }
    }
    ~SocketPair()
    {
        if (peer != -1) {
            close(peer);
        }
    }
    // Small kernel buffers, so that the transport meets a full socket soon.
    void shrink(int bytes) const
    {
        setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
    // Everything that arrives until the peer stays quiet for quietMs.
    std::string drain(int quietMs = 200) const
    {
        std::string bytes;
        char buf[65536];
        struct pollfd fd = { peer, POLLIN, 0 };
        while (poll(&fd, 1, quietMs) == 1) {
            ssize_t n = read(peer, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            bytes.append(buf, static_cast<size_t>(n));
        }
        return bytes;
    }
};

// The data callbacks a transport or channel made; any thread.
class CRecorder {
public:
    struct Call {
        int channel;
        bool valid;
        std::string bytes;
    };

    void onData(int channel, Orvik::StreamSvr::CMediaFrame& frame)
    {
        Call call { channel, frame.valid(), std::string() };
        if (frame.valid() && frame.getBuffer() != nullptr) {
            call.bytes.assign(reinterpret_cast<const char*>(frame.getBuffer()), frame.size());
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.push_back(call);
    }
    void onCommand(Orvik::StreamSvr::CMediaFrame& frame) { onData(-1, frame); }
    void onException(int code)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_exceptions.push_back(code);
    }
    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    std::vector<int> exceptions() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_exceptions;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::vector<int> m_exceptions;
};

// Queues pushed frames; the test plays the channel handler with sendSlice.
class CFakeStrategy : public Orvik::StreamSvr::CTransportStrategy {
public:
    int setAlgorithm(int flags) override
    {
        algorithm = flags;
        return 0;
    }
    int setFrameCallback(const FrameCallback& frameCallback) override
    {
        callback = frameCallback;
        return 0;
    }
    int Start() override
    {
        started = true;
        return 0;
    }
    int pushFrame(FramePtr& frame) override
    {
        if (refuse) {
            return -1;
        }
        queue.push_back(frame);
        return 0;
    }
    int Pause() override
    {
        ++pauses;
        return 0;
    }
    int resetbuffer() override
    {
        queue.clear();
        return 0;
    }
    int close() override { return 0; }

    // Asks the channel for n bytes of the oldest frame, as a handler thread;
    // all: the last slice of the frame.
    int sendSlice(int n, bool all = false)
    {
        alignas(16) static const char info[64] = {};
        int result = callback(queue.front(), n, all, *reinterpret_cast<const Orvik::NetAutoAdaptor::UserInfo*>(info));
        if (result > 0 && queue.front()->addSentLength(result) == queue.front()->getLength()) {
            queue.pop_front();
        }
        return result;
    }

    FrameCallback callback;
    std::deque<FramePtr> queue;
    int algorithm = 0;
    bool started = false;
    bool refuse = false;
    int pauses = 0;
};

// The adaptive sender's channel-handler threads for as long as it lives;
// declared before the strategies, so that they are gone when it ends.
class CAdaptiveSenderThreads {
public:
    // slotMs: the ticks of the handler threads.
    explicit CAdaptiveSenderThreads(int threads = 2, int slotMs = 10)
    {
        EXPECT_EQ(Orvik::StreamSvr::CTransportStrategy::globalInit(threads, 0, 0, slotMs), 0);
    }
    ~CAdaptiveSenderThreads() { Orvik::StreamSvr::CTransportStrategy::globalUninit(); }
    CAdaptiveSenderThreads(const CAdaptiveSenderThreads&) = delete;
    CAdaptiveSenderThreads& operator=(const CAdaptiveSenderThreads&) = delete;
};

} // namespace TransportTest
