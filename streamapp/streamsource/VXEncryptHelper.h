// The process-wide table of back-channel traffic keys: an encrypted live
// source publishes the key of its talk track under its source id, and the
// talk sinks of the sessions on that source read it to decrypt what the
// client sends. The source takes its entry out when it is destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/Infra3/SimpleMutex.h"

namespace Orvik {
namespace StreamApp {

// Any thread: every operation runs under the table's lock. Keys never reach
// the logs.
class VXEncryptHelper {
public:
    enum { keyCapacity = 128 };

    static VXEncryptHelper& instance();

    // Adds or replaces the entry of a source id, made by owner; -1 for a
    // length above keyCapacity (or below 0) or a null argument.
    int setTek(int length, const char* sourceId, const uint8_t* key, const void* owner = nullptr);
    // 0 with the stored bytes copied and length set to theirs, when the
    // caller's length is larger than the stored one; else -1.
    int getTek(const char* sourceId, uint8_t* buffer, int& length);
    // Takes out the entry of a source id when owner made it last (two
    // sources may serve one source id); false when it stays or had none.
    bool removeTek(const char* sourceId, const void* owner = nullptr);
    size_t size();

private:
    struct Entry {
        uint8_t key[keyCapacity];
        int32_t length;
        const void* owner;
    };

    VXEncryptHelper() = default;

    Infra::CSimpleMutex m_lock;
    std::map<std::string, Entry> m_entries;
};

} // namespace StreamApp
} // namespace Orvik
