// Fuzzed bytes as the challenge of a 401 answer: the scheme, the Digest
// fields and GetAuthorization; a Digest value carries a 32-digit response.
#include <cstdint>
#include <string>

#include "streamapp/authcenter/RtspClientAuth.h"
#include "streamapp/rtsp/RtspDefine.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using StreamSvrFuzz::check;

using namespace Orvik::StreamApp;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 1) {
        return 0;
    }
    CRtspClientAuth auth;
    auth.setUserInfo("admin", "pass word");
    // Bit 0 picks between a set URI and an empty one, for which the Digest value is expected to
    // carry "/". The other seven bits are the method number, so byte 0x05 gives the full URL and
    // method 2.
    const std::string uri = bytes[0] & 1 ? "rtsp://127.0.0.1/live" : "/";
    auth.setUri(bytes[0] & 1 ? uri : "");
    auth.setMethod(bytes[0] >> 1);
    auth.setWwwAuthenticate(std::string(reinterpret_cast<const char*>(bytes + 1), size - 1));
    std::string value;
    bool made = auth.GetAuthorization(value);
    // Success and a non-empty value must go together: a refused challenge has to leave the string
    // empty.
    check(made != value.empty());
    if (made && auth.scheme() == CRtspClientAuth::schemeDigest) {
        const CRtspClientAuth::DigestFields& fields = auth.digestFields();
        std::string head = "Digest username=\"admin\", realm=\"" + *fields.realm + "\", nonce=\"" + *fields.nonce
            + "\", uri=\"" + uri + "\", response=\"";
        // The 33 are the 32 response digits and their closing quote, which keeps the substr and
        // the index below inside the value.
        check(value.compare(0, head.size(), head) == 0 && value.size() >= head.size() + 33);
        std::string digest = value.substr(head.size(), 32);
        check(digest.find_first_not_of("0123456789abcdef") == std::string::npos && value[head.size() + 32] == '"');
        // With a cnonce the nonce count 1 stands last, after no separator.
        const std::string nc = ", nc=00000001";
        // The size test comes first because the unsigned subtraction would wrap on a shorter
        // value.
        check(auth.cnonce().empty()
            || (value.size() > nc.size() && value.compare(value.size() - nc.size(), nc.size(), nc) == 0));
        check(value.compare(value.size() - 2, 2, ", ") != 0);
    }
    return 0;
}
