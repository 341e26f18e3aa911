// CStreamSender: a non-blocking writer for one TCP stream. What the socket
// does not take at once waits in a chain of 32 KiB blocks of fixed total
// size, drained with scatter-gather writes when the socket is writable; a
// send that does not fit is refused whole. Handlers may ask to be told when
// space frees up (watermark) or when everything went out (drain).
#pragma once

#include "net/NetFramework/NetHandler.h"

namespace Orvik {
namespace NetFramework {

class CSock;

// Any thread sends and configures while the reactor runs handle_output on a
// pool thread; the sender's lock guards every field.
class CStreamSender : public CNetHandler {
public:
    enum { blockSize = 32768, defaultBlocks = 8 };

    static CStreamSender* Create();

    // handler registers the socket and forwards its handle_output here.
    int Attach(CNetHandler* handler, CSock* sock);
    CSock* Detach();
    void SetOwner(int id);
    int SetBufferSize(int blocks);
    int GetBufferSize();
    // 0 when sent or buffered, -1 when it does not fit or the socket failed.
    int Send(const char* data, int length);
    void Clear();
    // Message 4 (free bytes attached) once free space reaches threshold.
    void SetWatermark(int id, int threshold);
    // Message 9 once nothing is buffered.
    void WaitDrain(int id);

    int handle_output(int handle) override;
    int handle_closed(CNetHandler* handler) override;

private:
    CStreamSender();
    ~CStreamSender() override;

    struct Internal;
    Internal* m_internal;
};

} // namespace NetFramework
} // namespace Orvik
