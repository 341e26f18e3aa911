// Signalling messages: HTTP-shaped texts, one per UDP datagram, with WSSE
// UsernameToken authentication in their headers.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "tunnel/P2PSDK/SignalBody.h"

namespace Orvik {
namespace Tou {

enum { signalPost = 0, signalGet = 1, signalResponse = 100 };
// Every message is built in and received into a buffer of this size.
enum { signalBufferSize = 8192 };

// One message; every text is NUL-terminated within its width. Plain data,
// cleared to zero before it is filled or parsed.
struct SignalRecord {
    int32_t type;
    char path[256];
    int32_t status;
    char reason[32];
    int32_t cseq;
    char host[32];
    char date[32];
    char version[16];
    int32_t headerLength;
    char contentType[256];
    int32_t contentLength;
    const char* body; // not owned
    int32_t wsse;
    char username[32];
    char passwordDigest[32];
    char nonce[32];
    char created[32];
    char realm[32]; // never on the wire
};

struct SignalQuery {
    int32_t cseq = 0;
    int32_t method = signalGet;
    std::string path;
    bool wsse = false;
    std::string user;
    std::string password;
    SignalBody body;
};

struct SignalResponse {
    int32_t cseq = 0;
    int32_t status = 0;
    std::string reason;
    SignalBody body;
};

// Set once, before other threads use the codec.
void setSignalMethodPrefix(bool on);
const char* signalMethodName(int type);

// Length of the text, or -1.
int serializeSignal(const SignalRecord* record, char* buffer, int size);
// Whole message length; -1 not a message, -2 body incomplete.
int parseSignal(SignalRecord* record, const char* data, int length);

// buffer holds 32 bytes; returns the characters written.
int formatSignalDate(char* buffer, int64_t seconds);
int64_t parseSignalDate(const char* text);
int signalZoneOffset();

// false (after a log line) when the digest input would not fit.
bool makeWsseDigest(SignalRecord& record, const std::string& password);
int verifyWsse(const SignalRecord& record, const std::string& password, int64_t now, int skew);
int verifyWsseWithZone(const SignalRecord& record, const std::string& password, int skew);
void makeUnauthorized(SignalRecord& record);

int32_t newRequestId();

// The body text must outlive the record's use. false when the request
// cannot be signed.
bool fillRequestRecord(const SignalQuery& query, SignalRecord& record, std::string& bodyText, int32_t clockDelta);
void fillResponseRecord(const SignalResponse& response, SignalRecord& record, std::string& bodyText);

int splitAfter(const std::string& text, char separator, std::list<std::string>& pieces);

} // namespace Tou
} // namespace Orvik
