// An answer as HttpQuery takes it: read into a response with its body, and
// when it is a 401, the request signed again with its Date and written out.
// The re-signed request reads back with the Date as Created and its CSeq
// and Nonce unchanged.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tunnel/P2PSDK/HttpQuery.h"
#include "tunnel/net/PrintLog.h"

using namespace Orvik::Tou;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        Orvik::NATTraver::setPrintLogLevel(0);
        setSignalMethodPrefix(true);
        return true;
    }();
    (void)quiet;
    if (size >= signalBufferSize) {
        return 0;
    }
    // As received: at most 8191 bytes and room for the NUL after them.
    std::vector<char> in(data, data + size);
    in.push_back('\0');
    SignalRecord answer;
    SignalResponse response;
    if (!readSignalAnswer(in.data(), static_cast<int>(size), answer, response)) {
        return 0;
    }
    if (response.status != answer.status || response.cseq != answer.cseq) {
        __builtin_trap();
    }
    SignalQuery query;
    query.cseq = 1234;
    query.path = "/probe/p2psrv";
    query.wsse = true;
    query.user = "P2PClient";
    query.password = "pw";
    query.body = response.body;
    SignalRecord request;
    std::string bodyText;
    if (!fillRequestRecord(query, request, bodyText, 0) || !resignWithServerDate(request, answer, query.password)) {
        return 0;
    }
    std::vector<char> out(signalBufferSize);
    int n = serializeSignal(&request, out.data(), signalBufferSize);
    if (n < 0) {
        return 0;
    }
    SignalRecord back;
    if (parseSignal(&back, out.data(), n) != n || back.cseq != 1234) {
        __builtin_trap();
    }
    // A Date with white space, quotes or commas breaks the X-WSSE tokens.
    bool travels = answer.date[0] != '\0';
    for (const char* p = answer.date; *p != '\0'; ++p) {
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == '"' || *p == ',') {
            travels = false;
        }
    }
    if (travels && (std::strcmp(back.created, answer.date) != 0 || std::strcmp(back.nonce, request.nonce) != 0)) {
        __builtin_trap();
    }
    return 0;
}
