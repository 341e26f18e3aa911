/*
 * Builds the Probe messages a search sends and turns the datagrams that come back into device
 * records. ReadProbeMatches checks size, XML form, envelope, action and probe id in that order,
 * and a failure at one of them drops the whole datagram. Past that point readMatch judges one
 * match at a time, so a bad match does not cost its neighbours their records. Nothing is kept
 * between calls: the caller holds the message ids it sent and passes them in with each datagram.
 * Elements are found by local name, whatever prefix the sender chose.
 */
#include "platform/vxnetsdk/ProbeMatch.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <pugixml.hpp>
#include <random>

namespace VxNetSdk {

namespace {

const char* const kDiscoveryNamespace = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
const char* const kProbeMatchesAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches";

// The element's name without its prefix.
const char* localName(const pugi::xml_node& node)
{
    const char* name = node.name();
    // "soap:Envelope" gives "Envelope", and a name without a colon comes back whole. The result
    // points into the document's memory, so it must not outlive the document.
    const char* colon = strrchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

// Finds the first child element with that local name, or a null node. A null parent has no
// children and gives a null node again, so lookups can be nested without a check at each level.
pugi::xml_node child(const pugi::xml_node& parent, const char* name)
{
    for (pugi::xml_node node = parent.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_element && strcmp(localName(node), name) == 0) {
            return node;
        }
    }
    return pugi::xml_node();
}

std::string trimmed(const char* text)
{
    const char* blanks = " \t\r\n";
    std::string value(text);
    const size_t first = value.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return std::string();
    }
    // Blanks inside the text stay. For " ab " first is 1 and the last non-blank is at 2, so 2 - 1
    // + 1 = 2 characters are kept.
    return value.substr(first, value.find_last_not_of(blanks) - first + 1);
}

// The element's text; non-empty why when it has elements inside.
std::string textOf(const pugi::xml_node& node, std::string& why)
{
    // A CDATA section splits an element's text into several nodes, so the pieces are joined before
    // trimming. A missing element reads as empty text. why is set but never cleared here, which
    // lets a caller pass one string through several reads and test it once at the end.
    std::string text;
    for (pugi::xml_node part = node.first_child(); part; part = part.next_sibling()) {
        if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) {
            text += part.value();
        } else if (part.type() == pugi::node_element) {
            why = std::string(localName(node)) + " holds elements";
        }
    }
    return trimmed(text.c_str());
}

// Up to 100 bytes of an untrusted text for a log line, control characters as '?'.
std::string loggable(const std::string& text)
{
    std::string out = text.substr(0, 100);
    for (char& c : out) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and each
        // would turn into '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return out;
}

// Copies text with its zero into the field; false when it does not fit or
// holds a zero or a control character.
template <size_t N> bool put(char (&field)[N], const std::string& text)
{
    // A text as long as the field is refused too, since its zero byte needs a place: a 48-byte
    // field takes at most 47 bytes.
    if (text.size() >= N) {
        return false;
    }
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    // Reached only after the whole text has passed, so a refused text leaves the field as it was.
    memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

// The local name of the first blank-separated qualified name.
std::string firstLocalName(const std::string& types)
{
    // "a:Camera b:Device" gives "Camera". The text must come in trimmed, because a leading blank
    // would make the first name empty; without any blank the whole text is the first name.
    const std::string first = types.substr(0, types.find_first_of(" \t\r\n"));
    const size_t colon = first.rfind(':');
    return colon == std::string::npos ? first : first.substr(colon + 1);
}

bool readVersion(const std::string& text, uint32_t& version)
{
    // The version is optional: a missing or empty element counts as 0.
    if (text.empty()) {
        version = 0;
        return true;
    }
    // These checks keep stoull from throwing: it gets one to ten digits, at most 9999999999, which
    // fits 64 bits. Ten digits can still exceed 32 bits, so 4294967295 is accepted and 4294967296
    // is refused by the comparison below.
    if (text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const unsigned long long value = std::stoull(text);
    if (value > UINT32_MAX) {
        return false;
    }
    version = static_cast<uint32_t>(value);
    return true;
}

// One match into a record; empty on success, else why it is dropped.
std::string readMatch(const pugi::xml_node& match, VXNET_DEVICE_INFO& device)
{
    // Fields that a match does not supply, such as the sender's address and port, must be zero
    // until the caller fills them. After a failure the record may be half filled and is not to be
    // used.
    memset(&device, 0, sizeof device);
    std::string why;
    const std::string key = textOf(child(child(match, "EndpointReference"), "Address"), why);
    const std::string types = textOf(child(match, "Types"), why);
    const std::string xaddrs = textOf(child(match, "XAddrs"), why);
    const std::string version = textOf(child(match, "MetadataVersion"), why);
    if (!why.empty()) {
        return why;
    }
    if (key.empty()) {
        return "a match without an endpoint address";
    }
    if (!put(device.key, key)) {
        return "an endpoint address that does not fit " + std::to_string(sizeof device.key - 1) + " bytes";
    }
    if (!put(device.types, types) || !put(device.type, firstLocalName(types))) {
        return "types that do not fit their fields";
    }
    if (!put(device.xaddrs, xaddrs)) {
        return "service addresses that do not fit " + std::to_string(sizeof device.xaddrs - 1) + " bytes";
    }
    if (!readVersion(version, device.metadataVersion)) {
        return "a metadata version that is no 32-bit number";
    }
    return std::string();
}

} // namespace

// Both texts go into the XML as they are, without escaping, so they must hold no markup
// characters. "wsdp:Device" works as a type because the envelope declares the wsdp prefix.
std::string ProbeMessage(const std::string& messageId, const std::string& types)
{
    std::string probe = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                    "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\""
                                    " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
                                    " xmlns:wsd=\"")
        + kDiscoveryNamespace
        + "\" xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\">"
          "<soap:Header>"
          "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
          "<wsa:Action>"
        + kDiscoveryNamespace + "/Probe</wsa:Action><wsa:MessageID>" + messageId
        + "</wsa:MessageID>"
          "</soap:Header>"
          "<soap:Body><wsd:Probe>";
    if (!types.empty()) {
        probe += "<wsd:Types>" + types + "</wsd:Types>";
    }
    return probe + "</wsd:Probe></soap:Body></soap:Envelope>";
}

std::string NewMessageId()
{
    std::random_device random;
    unsigned char bytes[16];
    for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(random());
    }
    // Sets the version and variant bits of a random (version 4) UUID and leaves the other 122 bits
    // random. For example 0xAB becomes 0x4B in byte 6, and 0xFF becomes 0xBF in byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char text[64];
    snprintf(text, sizeof text,
        "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
        bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11],
        bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::vector<VXNET_DEVICE_INFO> ReadProbeMatches(const char* datagram, size_t size,
    const std::vector<std::string>& probeIds, std::vector<std::string>& dropped)
{
    std::vector<VXNET_DEVICE_INFO> devices;
    // Must come before the buffer is touched: size is the datagram's real length and may exceed
    // what the caller's buffer could hold.
    if (size > kMaxAnswerSize) {
        dropped.push_back("an answer of " + std::to_string(size) + " bytes, more than "
            + std::to_string(kMaxAnswerSize));
        return devices;
    }
    pugi::xml_document document;
    const pugi::xml_parse_result parsed
        = document.load_buffer(datagram, size, pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        dropped.push_back(std::string("no well-formed XML: ") + parsed.description() + " at byte "
            + std::to_string(parsed.offset));
        return devices;
    }
    const pugi::xml_node envelope = document.document_element();
    if (strcmp(localName(envelope), "Envelope") != 0) {
        dropped.push_back("no SOAP envelope");
        return devices;
    }
    // A missing header needs no case of its own: the lookups yield null nodes, the action reads as
    // empty and the answer is dropped below.
    const pugi::xml_node header = child(envelope, "Header");
    std::string why;
    const std::string action = textOf(child(header, "Action"), why);
    const std::string relatesTo = textOf(child(header, "RelatesTo"), why);
    if (action != kProbeMatchesAction) {
        dropped.push_back("not a probe answer (action \"" + loggable(action) + "\")");
        return devices;
    }
    // The id must match in full, "urn:uuid:" included.
    if (std::find(probeIds.begin(), probeIds.end(), relatesTo) == probeIds.end()) {
        dropped.push_back("an answer to another probe (\"" + loggable(relatesTo) + "\")");
        return devices;
    }
    const pugi::xml_node matches = child(child(envelope, "Body"), "ProbeMatches");
    for (pugi::xml_node match = matches.first_child(); match; match = match.next_sibling()) {
        // Other nodes are passed over without an entry in dropped, so an answer with no match in
        // it leaves both lists as they were.
        if (match.type() != pugi::node_element || strcmp(localName(match), "ProbeMatch") != 0) {
            continue;
        }
        VXNET_DEVICE_INFO device;
        const std::string reason = readMatch(match, device);
        if (reason.empty()) {
            devices.push_back(device);
        } else {
            dropped.push_back(reason);
        }
    }
    return devices;
}

} // namespace VxNetSdk
