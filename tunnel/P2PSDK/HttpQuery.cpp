/*
 * Carries signalling requests over UDP, where both loss and stray datagrams are normal. A request
 * is filled, signed and serialized, sent by exchangeWithRetry() or exchangeOnce(), and the wait in
 * awaitAnswer() drops whatever answerMatches() refuses. HttpQuery() joins these into one blocking
 * call and, on a 401, signs again with the server's Date and re-sends under the same CSeq.
 * buildSignalRequest() stops at the finished datagram, for callers that receive the answer
 * elsewhere.
 */
#include "tunnel/P2PSDK/HttpQuery.h"

#include <cstring>

#include "base/Infra3/Time.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::Address;
using NATTraver::Socket;

namespace {

// An empty pointer gives the exchange a socket of its own, released with the last pointer to it.
// This happens per call, so two calls with an empty pointer do not share a socket.
UdpSocketPtr exchangeSocket(const UdpSocketPtr& given)
{
    if (given) {
        return given;
    }
    UdpSocketPtr own(new Socket(true));
    own->setConnected(true);
    return own;
}

// Matched by sender and CSeq: on the device's shared main socket any request or forged datagram was the answer.
bool answerMatches(const AnswerMatch& match, const Address& destination, const Address& from, char* data, int length)
{
    if (!match.anySender && from != destination) {
        NAT_LOG(NATTraver::logWarning, "datagram from %s:%d is not from the destination, dropped\n", from.getIp(),
                from.getPort());
        return false;
    }
    // The terminator is written at data[length], so the buffer must be larger than the datagram;
    // awaitAnswer() ensures this by receiving at most size - 1 bytes.
    if (match.checkCseq) {
        SignalRecord record;
        data[length] = '\0';
        if (parseSignal(&record, data, length) < 1 || record.cseq != match.cseq) {
            NAT_LOG(NATTraver::logWarning, "datagram is no answer to CSeq %d, dropped\n", match.cseq);
            return false;
        }
    }
    return true;
}

// One attempt: waits up to waitMs for an answer that matches.
int awaitAnswer(Socket& socket, const Address& destination, char* buffer, int size, int waitMs,
                const AnswerMatch& match)
{
    uint64_t start = Infra::CTime::monotonicMilliseconds();
    for (;;) {
        // Dropped datagrams use up the same wait instead of restarting it: with waitMs 200 and a
        // stray one after 150 ms, the next receive gets 50 ms.
        uint64_t spent = Infra::CTime::monotonicMilliseconds() - start;
        if (spent >= static_cast<uint64_t>(waitMs)) {
            return -1;
        }
        Address from;
        int r = socket.recvFrom(buffer, size - 1, from, waitMs - static_cast<int>(spent));
        if (r > 0 && answerMatches(match, destination, from, buffer, r)) {
            buffer[r] = '\0';
            return r;
        }
    }
}

} // namespace

int exchangeWithRetry(const UdpSocketPtr& socket, const char* data, int length, const char* host, int port,
                      char* buffer, int size, int timeoutMs, const AnswerMatch& match)
{
    UdpSocketPtr s = exchangeSocket(socket);
    // The buffer needs room for at least one byte and the NUL.
    if (timeoutMs <= 0 || size < 2) {
        return -1;
    }
    Address destination(host, static_cast<unsigned short>(port));
    int wait = 200;
    int count = 0;
    do {
        if (s->sendTo(data, length, destination) < 0) {
            break;
        }
        int r = awaitAnswer(*s, destination, buffer, size, wait, match);
        if (r > 0) {
            return r;
        }
        // count adds the coming wait, not the one just finished, so the first 200 ms are not
        // counted. With timeoutMs 1000 the waits are 200, 300 and 400 ms, since count runs 300,
        // 700, 1200. The total can pass timeoutMs, but by less than 200 ms plus overhead.
        wait += 100;
        count += wait;
    } while (count < timeoutMs);
    return -1;
}

int exchangeOnce(const UdpSocketPtr& socket, const char* data, int length, const char* host, int port,
                 char* buffer, int size, int waitMs, const AnswerMatch& match)
{
    UdpSocketPtr s = exchangeSocket(socket);
    if (size < 2) {
        return -1;
    }
    Address destination(host, static_cast<unsigned short>(port));
    if (s->sendTo(data, length, destination) < 0) {
        return -1;
    }
    return awaitAnswer(*s, destination, buffer, size, waitMs, match);
}

bool resignWithServerDate(SignalRecord& request, const SignalRecord& challenge, const std::string& password)
{
    static_assert(sizeof(request.created) == sizeof(challenge.date), "Created takes the Date whole");
    // Equal sizes, checked above, let the field be copied whole. The digest covers the new
    // Created, so it is made after the copy.
    std::memcpy(request.created, challenge.date, sizeof(request.created));
    request.wsse = 1;
    return makeWsseDigest(request, password);
}

// data needs one writable byte past length for the terminator.
bool readSignalAnswer(char* data, int length, SignalRecord& record, SignalResponse& response)
{
    data[length] = '\0';
    if (parseSignal(&record, data, length) < 1) {
        return false;
    }
    response.cseq = record.cseq;
    response.status = record.status;
    response.reason = record.reason;
    // HttpQuery() fills the same response again after a 401, so keys of the earlier answer must
    // not survive.
    response.body.clear();
    if (record.contentLength > 0) {
        // The body ends at the message's end: a NUL after it for the reader.
        std::string body(record.body, static_cast<size_t>(record.contentLength));
        onXmlParse(body.c_str(), response.body);
    }
    return true;
}

bool HttpQuery(const UdpSocketPtr& socket, SignalQuery& query, const char* host, int port,
               SignalResponse& response, int timeoutMs)
{
    // A new id for each query keeps a late answer to an earlier one from matching.
    query.cseq = newRequestId();
    SignalRecord request;
    std::string bodyText;
    if (!fillRequestRecord(query, request, bodyText, 0)) {
        return false;
    }
    if (host != nullptr) {
        NAT_LOG(NATTraver::logTrace, "Send Request[%d] to [%s:%d] %s\n", query.cseq, host, port, query.path.c_str());
    } else {
        NAT_LOG(NATTraver::logTrace, "Send Request[%d] %s\n", query.cseq, query.path.c_str());
        return false;
    }
    // The buffers are per thread, so queries on different threads do not overwrite each other and
    // the stack stays small.
    static thread_local char out[signalBufferSize];
    static thread_local char in[signalBufferSize];
    int length = serializeSignal(&request, out, sizeof(out));
    if (length < 0) {
        return false;
    }
    AnswerMatch match;
    match.checkCseq = true;
    match.cseq = query.cseq;
    int r = exchangeWithRetry(socket, out, length, host, port, in, sizeof(in), timeoutMs, match);
    SignalRecord answer;
    if (r <= 0 || !readSignalAnswer(in, r, answer, response)) {
        return false;
    }
    if (answer.status == 401) {
        NAT_LOG(NATTraver::logTrace, "Response 401 with ServerTime[%s]\n", answer.date);
        int wait = 200;
        // Here wait itself is compared with timeoutMs, not the sum: 500 allows up to three
        // re-sends, waiting 200, 300 and 400 ms, on top of the first exchange. With 200 or less
        // the 401 is returned as it is. Silence leaves answer untouched, so its status is still
        // 401 and the loop signs with the same Date again.
        while (answer.status == 401 && wait < timeoutMs) {
            if (!resignWithServerDate(request, answer, query.password)) {
                return false;
            }
            length = serializeSignal(&request, out, sizeof(out));
            if (length < 0) {
                return false;
            }
            r = exchangeOnce(socket, out, length, host, port, in, sizeof(in), wait, match);
            wait += 100;
            if (r > 0 && !readSignalAnswer(in, r, answer, response)) {
                return false;
            }
        }
    }
    NAT_LOG(NATTraver::logTrace, "Send Request[%d] Return %d %s\n", query.cseq, answer.status, answer.reason);
    return true;
}

int buildSignalRequest(const ServerAddress& server, SignalMessage& message, bool sign, int32_t clockDelta,
                       char* buffer, int size)
{
    SignalQuery query;
    // Device "abc" and path "p2p-channel" give "/device/abc/p2p-channel"; without a device id the
    // path is used as it stands.
    query.path = message.deviceId.empty() ? message.path : "/device/" + message.deviceId + "/" + message.path;
    // The new id is written back so that the caller can recognise the answer later.
    if (message.cseq == 0) {
        message.cseq = newRequestId();
    }
    query.cseq = message.cseq;
    // The method follows from the body: an empty one makes a GET, otherwise a POST.
    query.method = message.body.empty() ? signalGet : signalPost;
    query.wsse = sign;
    query.user = server.user;
    query.password = server.password;
    query.body = message.body;
    SignalRecord record;
    std::string bodyText;
    if (!fillRequestRecord(query, record, bodyText, clockDelta)) {
        return -1;
    }
    return serializeSignal(&record, buffer, size);
}

} // namespace Tou
} // namespace Orvik
