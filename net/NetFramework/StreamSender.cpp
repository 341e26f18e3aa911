/*
 * Passes data straight to the socket while nothing is buffered; once a remainder waits, later
 * sends queue behind it so that bytes leave in order. Send asks for write events when it leaves a
 * remainder; handle_output then writes the chain, drops what the socket took, tells the waiters
 * and gives the write events up when the chain is empty. Attach must come before Send, since it
 * supplies the socket, its kind and the handler. This state sits in Internal behind one lock, and
 * handle_closed ends the object's life.
 */
#include "net/NetFramework/StreamSender.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <vector>

#include "base/Infra3/Print.h"
#include "net/NetFramework/NetLog.h"
#include "net/NetFramework/SimulatorStream.h"
#include "net/NetFramework/SockStream.h"

namespace Orvik {
namespace NetFramework {

namespace {

// Unsent bytes lie from read up to write, with read <= write <= blockSize.
struct Block {
    char data[CStreamSender::blockSize];
    size_t read = 0;
    size_t write = 0;
};

} // namespace

// dataLength equals the sum of write - read over the chain; append and consume keep it so. The
// limit counts bytes, not blocks: with 8 full blocks and 10000 bytes consumed from the head, a
// 10000-byte append opens a ninth block.
struct CStreamSender::Internal {
    int blockLimit = defaultBlocks;
    int dataLength = 0;
    Infra::CSimpleMutex lock;
    // Blocks holding data, oldest first; the last one takes new data.
    std::list<Block*> chain;
    // Emptied blocks kept for reuse until the destructor; a block is in one of the two lists,
    // never both.
    std::list<Block*> spares;
    CSock* stream = nullptr;
    int kind = CSock::sockTypeSock;
    CNetHandler* handler = nullptr;
    // Threshold by handler id; zero or less does not fire, and -1 marks one already reported.
    std::map<int, int> watermarks;
    std::vector<int> drainWaiters;
    // Id told of socket failures; with 0 nobody is told.
    int owner = 0;

    int bufSize() const { return blockLimit * blockSize; }

    // Checks no limit itself: Send makes sure of the space first. 40000 bytes into an empty chain
    // put 32768 in one block and 7232 in the next.
    void append(const char* data, int length)
    {
        dataLength += length;
        while (length > 0) {
            if (chain.empty() || chain.back()->write == blockSize) {
                Block* block;
                if (spares.empty()) {
                    block = new Block;
                } else {
                    block = spares.front();
                    spares.pop_front();
                }
                chain.push_back(block);
            }
            Block* last = chain.back();
            size_t n = std::min(static_cast<size_t>(length), blockSize - last->write);
            memcpy(last->data + last->write, data, n);
            last->write += n;
            data += n;
            length -= static_cast<int>(n);
        }
    }

    // n must not exceed dataLength, or the loop would run off the chain. With 40000 bytes in two
    // blocks, consuming 35000 releases the first and moves the second's read to 2232.
    void consume(size_t n)
    {
        dataLength -= static_cast<int>(n);
        while (n > 0) {
            Block* head = chain.front();
            size_t held = head->write - head->read;
            if (n < held) {
                head->read += n;
                return;
            }
            n -= held;
            // append continues at write, so a reused block must start again from zero.
            head->read = head->write = 0;
            chain.pop_front();
            spares.push_back(head);
        }
    }
};

CStreamSender::CStreamSender() : m_internal(new Internal) {}

CStreamSender::~CStreamSender()
{
    for (Block* b : m_internal->chain) {
        delete b;
    }
    for (Block* b : m_internal->spares) {
        delete b;
    }
    delete m_internal;
}

CStreamSender* CStreamSender::Create()
{
    return new CStreamSender;
}

// Registers with no event mask, as there is nothing to write yet. The type is kept because
// sendOnce and writeOnce choose their cast by it.
int CStreamSender::Attach(CNetHandler* handler, CSock* sock)
{
    Infra::CGuard guard(m_internal->lock);
    int rc = handler->RegisterSock(*sock, 0, 0);
    m_internal->handler = handler;
    m_internal->stream = sock;
    m_internal->kind = sock->GetType();
    return rc;
}

CSock* CStreamSender::Detach()
{
    Infra::CGuard guard(m_internal->lock);
    if (m_internal->stream != nullptr && m_internal->handler != nullptr) {
        m_internal->handler->RemoveSockEvent(*m_internal->stream, maskWrite);
    }
    return m_internal->stream;
}

void CStreamSender::SetOwner(int id)
{
    Infra::CGuard guard(m_internal->lock);
    m_internal->owner = id;
}

// Counted in blocks, not bytes. Shrinking below what is buffered drops nothing: free space turns
// negative and further sends are refused until enough has drained.
int CStreamSender::SetBufferSize(int blocks)
{
    Infra::CGuard guard(m_internal->lock);
    m_internal->blockLimit = blocks;
    return 0;
}

int CStreamSender::GetBufferSize()
{
    Infra::CGuard guard(m_internal->lock);
    return m_internal->blockLimit;
}

namespace {

int sendOnce(CSock* sock, int kind, const char* data, int length)
{
    if (kind == CSock::sockTypeStream) {
        return static_cast<CSockStream*>(sock)->Send(data, length);
    }
    if (kind == CSock::sockTypeSimulator) {
        return static_cast<CSimulatorStream*>(sock)->Send(data, length);
    }
    INFRA_ASSERT(0);
    return 0;
}

int writeOnce(CSock* sock, int kind, const struct iovec* iov, int count)
{
    if (kind == CSock::sockTypeStream) {
        return static_cast<CSockStream*>(sock)->WriteV(iov, count);
    }
    if (kind == CSock::sockTypeSimulator) {
        return static_cast<CSimulatorStream*>(sock)->WriteV(iov, count);
    }
    INFRA_ASSERT(0);
    return -1;
}

} // namespace

// Under the lock: watermarks reached, then drain waiters when empty.
static void notifyWaiters(CStreamSender* self, int bufSize, int dataLength, std::map<int, int>& watermarks,
                          std::vector<int>& drainWaiters)
{
    int free = bufSize - dataLength;
    for (auto& w : watermarks) {
        // With 262144 bytes of room and 200000 buffered, 62144 are free, so a threshold of 50000
        // fires. It then becomes -1 and stays quiet until SetWatermark sets it anew.
        if (w.second > 0 && w.second <= free) {
            self->Notify(w.first, CNetHandler::msgSendSpace, free);
            w.second = -1;
        }
    }
    if (dataLength == 0) {
        for (int id : drainWaiters) {
            self->Notify(id, CNetHandler::msgSendDrained, 0);
        }
        drainWaiters.clear();
    }
}

int CStreamSender::Send(const char* data, int length)
{
    Internal& s = *m_internal;
    // A negative length would shrink the count of buffered bytes.
    if (length < 0) {
        NETFRAMEWORK_ERROR("CStreamSender refused a send of %d bytes\n", length);
        return -1;
    }
    // The length limit matters on the direct path too: the buffer is empty there, so whatever the
    // socket leaves over is sure to fit.
    INFRA_ASSERT(data != nullptr && length <= s.bufSize());
    INFRA_ASSERT(s.stream != nullptr);
    Infra::CGuard guard(s.lock);
    if (s.dataLength > 0) {
        // Nothing overtakes buffered data.
        if (s.bufSize() - s.dataLength < length) {
            return -1;
        }
        s.append(data, length);
        return 0;
    }
    int n = sendOnce(s.stream, s.kind, data, length);
    if (n < 0) {
        if (s.owner != 0) {
            NETFRAMEWORK_ERROR("CStreamSender socket exception! fd: %d\n", s.stream->GetHandle());
            Notify(s.owner, msgSockException, 0);
        }
        return -1;
    }
    // If the socket takes 4000 of 10000 bytes, the other 6000 are buffered and the caller still
    // gets 0.
    if (n < length) {
        s.append(data + n, length - n);
        s.handler->RegisterSock(*s.stream, maskWrite, 0);
    }
    return 0;
}

void CStreamSender::Clear()
{
    // The write registration is left alone; the next handle_output finds nothing to send and
    // removes it.
    Infra::CGuard guard(m_internal->lock);
    m_internal->consume(static_cast<size_t>(m_internal->dataLength));
}

// Replaces the id's earlier threshold, and reports at once if that much space is already free.
void CStreamSender::SetWatermark(int id, int threshold)
{
    Internal& s = *m_internal;
    Infra::CGuard guard(s.lock);
    s.watermarks[id] = threshold;
    notifyWaiters(this, s.bufSize(), s.dataLength, s.watermarks, s.drainWaiters);
}

void CStreamSender::WaitDrain(int id)
{
    Internal& s = *m_internal;
    Infra::CGuard guard(s.lock);
    // An id is listed once however often it asks, so it gets one message per drain.
    if (std::find(s.drainWaiters.begin(), s.drainWaiters.end(), id) == s.drainWaiters.end()) {
        s.drainWaiters.push_back(id);
    }
    notifyWaiters(this, s.bufSize(), s.dataLength, s.watermarks, s.drainWaiters);
}

int CStreamSender::handle_output(int handle)
{
    Internal& s = *m_internal;
    Infra::CGuard guard(s.lock);
    if (s.stream == nullptr) {
        return -1;
    }
    INFRA_ASSERT(handle == s.stream->GetHandle());
    bool failed = false;
    if (s.dataLength > 0) {
        // Gathered oldest first, so a partial write covers the front of the chain, which is the
        // part consume drops.
        std::vector<struct iovec> iov;
        for (Block* b : s.chain) {
            iov.push_back({b->data + b->read, b->write - b->read});
        }
        int n = writeOnce(s.stream, s.kind, iov.data(), static_cast<int>(iov.size()));
        if (n < 0) {
            failed = true;
            if (s.owner != 0) {
                NETFRAMEWORK_ERROR("CStreamSender socket exception! fd: %d\n", s.stream->GetHandle());
                Notify(s.owner, msgSockException, 0);
            }
        } else if (n > 0) {
            s.consume(static_cast<size_t>(n));
            notifyWaiters(this, s.bufSize(), s.dataLength, s.watermarks, s.drainWaiters);
        }
    }
    if (s.dataLength == 0 || failed) {
        s.handler->RemoveSockEvent(*s.stream, maskWrite);
    }
    return 0;
}

int CStreamSender::handle_closed(CNetHandler*)
{
    {
        // The inner scope releases the lock before the delete destroys it.
        Infra::CGuard guard(m_internal->lock);
        m_internal->stream = nullptr;
        m_internal->handler = nullptr;
    }
    delete this;
    return 0;
}

} // namespace NetFramework
} // namespace Orvik
