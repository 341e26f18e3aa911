// The signalling exchange over UDP: a blocking request/answer with
// re-sending on silence and re-signing after a 401, and the one-datagram
// send of a request whose answer comes back on a polled socket.
#pragma once

#include <cstdint>
#include <string>

#include "base/Memory/SharedPtr.h"
#include "tunnel/P2PSDK/SignalRecord.h"
#include "tunnel/net/Socket.h"

namespace Orvik {
namespace Tou {

typedef Memory::TSharedPtr<NATTraver::Socket> UdpSocketPtr;

// A signalling destination and its credentials.
struct ServerAddress {
    std::string host;
    int port = 0;
    std::string password;
    std::string user;
};

struct SignalMessage {
    int32_t cseq = 0; // 0: the sender takes a new id and writes it back
    std::string path;
    std::string deviceId;
    SignalBody body;
};

// Which datagrams an exchange takes as the answer. A datagram from another
// sender, or with another CSeq, is dropped and the wait goes on.
struct AnswerMatch {
    bool anySender = false;
    bool checkCseq = false;
    int32_t cseq = 0;
};

// Waits 200 ms, then 100 ms longer each time while the waits stay below the
// timeout, sending the message before each wait. The answer's length (a NUL
// follows it in the buffer), or -1.
int exchangeWithRetry(const UdpSocketPtr& socket, const char* data, int length, const char* host, int port,
                      char* buffer, int size, int timeoutMs, const AnswerMatch& match);
int exchangeOnce(const UdpSocketPtr& socket, const char* data, int length, const char* host, int port,
                 char* buffer, int size, int waitMs, const AnswerMatch& match);

// true when an answer that parses arrived, whatever its status.
bool HttpQuery(const UdpSocketPtr& socket, SignalQuery& query, const char* host, int port,
               SignalResponse& response, int timeoutMs);

// The datagram of a signalling send (path joined with the device id, new
// cseq when 0, signed when asked); its length, or -1.
int buildSignalRequest(const ServerAddress& server, SignalMessage& message, bool sign, int32_t clockDelta,
                       char* buffer, int size);
// Signs the request again with the Date of a 401 as its Created; the
// sequence number and the nonce stay. false when it cannot be signed.
bool resignWithServerDate(SignalRecord& request, const SignalRecord& challenge, const std::string& password);
// Turns a received datagram into an answer: false when it does not parse.
// record keeps the header fields (Date among them) for the caller.
bool readSignalAnswer(char* data, int length, SignalRecord& record, SignalResponse& response);

} // namespace Tou
} // namespace Orvik
