// WS-Discovery texts of a search: the Probe messages it multicasts and the
// reading of the ProbeMatches answers it gets back. Answers come from anyone
// on the network: a datagram is read only when it is well-formed XML that
// answers one of this search's probes, and a match only when its texts fit
// the record's fields.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "platform/vxnetsdk/VxNetSdk.h"

namespace VxNetSdk {

// The largest answer read; a longer datagram is dropped whole.
constexpr size_t kMaxAnswerSize = 16 * 1024;

// A Probe with the given message id ("urn:uuid:..."): for every target
// service when types is empty, else for the given types (prefixed names
// whose prefixes the Probe declares).
std::string ProbeMessage(const std::string& messageId, const std::string& types);

// A fresh random message id.
std::string NewMessageId();

// Reads one received datagram. Records get key, types, type, xaddrs and
// metadataVersion; the rest stays zero. Each dropped answer or match adds
// its reason to dropped.
std::vector<VXNET_DEVICE_INFO> ReadProbeMatches(const char* datagram, size_t size,
    const std::vector<std::string>& probeIds, std::vector<std::string>& dropped);

} // namespace VxNetSdk
