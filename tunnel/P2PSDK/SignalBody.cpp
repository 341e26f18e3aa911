#include "tunnel/P2PSDK/SignalBody.h"

#include <tinyxml.h>

#include "base/Utils/Base64.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

namespace {

// The keys the reader takes, in the order it takes them.
const char* const knownKeys[] = { "DS",          "US",    "Identify", "LocalAddr", "PubAddr",
                                  "Address",     "PortMapAddr", "Agent", "Token", "Type",
                                  "version",     "Relay", "agentAddr" };

const size_t maxValueLength = 1023;

void appendEscaped(std::string& text, const std::string& value)
{
    for (char c : value) {
        switch (c) {
        case '&': text += "&amp;"; break;
        case '<': text += "&lt;"; break;
        case '>': text += "&gt;"; break;
        case '"': text += "&quot;"; break;
        default: text += c; break;
        }
    }
}

} // namespace

void buildSignalBody(std::string& text, const SignalBody& body)
{
    SignalBody::const_iterator raw = body.find(std::string());
    if (raw != body.end()) {
        text = raw->second;
        return;
    }
    text = "<body>";
    for (const SignalBody::value_type& entry : body) {
        text += '<';
        appendEscaped(text, entry.first);
        text += '>';
        appendEscaped(text, entry.second);
        text += "</";
        appendEscaped(text, entry.first);
        text += '>';
    }
    text += "</body>";
}

void onXmlParse(const char* text, SignalBody& body)
{
    if (text == nullptr || *text == '\0') {
        return;
    }
    // The reader takes a UTF-8 lead byte with the bytes after it, even when
    // the terminator is one of them: NULs after the text keep it inside.
    std::string padded(text);
    padded.append(4, '\0');
    TiXmlDocument document;
    document.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UTF8);
    const TiXmlElement* root = document.RootElement();
    if (document.Error() || root == nullptr) {
        NAT_LOG(NATTraver::logError, "onXmlParse xml ERROR\n");
        return;
    }
    if (root->ValueStr() != "body") {
        return;
    }
    for (const char* key : knownKeys) {
        const TiXmlElement* child = root->FirstChildElement(key);
        if (child == nullptr) {
            continue;
        }
        // An empty element (the writer's form of an empty value) reads as "".
        const char* value = child->GetText();
        std::string taken = value == nullptr ? std::string() : std::string(value);
        if (taken.size() > maxValueLength) {
            taken.resize(maxValueLength);
        }
        body[key] = taken;
    }
}

int base64Encode(const unsigned char* data, int length, char* output)
{
    if (data == nullptr || output == nullptr || length < 1) {
        return -1;
    }
    Utils::encodeBase64(output, data, length);
    return 0;
}

} // namespace Tou
} // namespace Orvik
