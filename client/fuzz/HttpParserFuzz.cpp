// The push connection's reader on whatever a peer sends: the bytes are given
// without a terminator, as they come off the socket. A complete message must
// lie inside the input and parse the same whichever way it is read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/Base64.h"
#include "client/HttpParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> bytes(data, data + size);
    const char* text = bytes.empty() ? nullptr : bytes.data();
    const int length = static_cast<int>(size);

    int header = 0;
    int content = 0;
    const int total = CheckHttpMessage(text, length, &header, &content);
    if (total > length || (total > 0 && (header <= 0 || content < 0 || header + content != total))) {
        abort();
    }
    if (total > 0) {
        CHttpParser parser;
        if (parser.ParseHeaders(text, total)) {
            parser.ParseStartLine();
            if (parser.GetContentLength() > content) {
                abort();
            }
            parser.GetContent();
        }
    }
    CHttpParser parser(text, length, CHttpParser::QueryOrBody);
    parser.GetContent();
    CHttpParamParser params;
    params.Parse(text, length);

    std::string terminated(bytes.begin(), bytes.end());
    unsigned char out[256];
    int capacity = sizeof(out);
    Base64::Decode(terminated.c_str(), out, &capacity);
    return 0;
}
