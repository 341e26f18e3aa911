// One MIKEY key exchange in pre-shared-key mode (RFC 3830), initiator or
// responder, and the 16-byte TEK per SSRC that results.
#pragma once

#include <cstdint>
#include <memory>

namespace Orvik {
namespace StreamSvr {

class CMikeyImpl;
class CMikeyReplayCache;

// Called on its owner's threads (one media adapter or stream source); the
// internal lock serialises the exchange operations and generateTEK.
class CMikey {
public:
    enum { stateNone = 0, stateInitiator = 1, stateResponder = 2, stateAuthenticated = 3 };

    CMikey();
    ~CMikey();
    CMikey(const CMikey&) = delete;
    CMikey& operator=(const CMikey&) = delete;

    // type 0 (pre-shared key) only; the key is used up to its first zero byte.
    int setMikeyConfig(int32_t type, const char* key, int32_t length);
    int addSender(uint32_t ssrc);
    // Writes the Base64 text of a new I_MESSAGE; capacity in, text length
    // plus one out.
    int initiatorCreateMessage(char* output, int32_t* capacity);
    bool initiatorAuthenticate(const char* text, int32_t length);
    // True when the I_MESSAGE was authenticated, its time stamp lies within
    // the clock skew of the replay cache, the cache had not seen it, and its
    // offer was taken whole.
    bool responderAuthenticate(const char* text, int32_t length);
    // The cache responderAuthenticate checks offers against (its clock skew
    // is the setting); the one of the process unless set. -1 for none.
    int setReplayCache(std::shared_ptr<CMikeyReplayCache> cache);
    int responderCreateMessage(char* output, int32_t* capacity);
    // 16 bytes into output; length receives 16.
    int generateTEK(uint32_t ssrc, uint8_t* output, int32_t* length);
    int generateSalt(uint32_t ssrc, uint8_t* output, int32_t* length);
    int getState() const;
    void setState(int32_t state);

private:
    std::unique_ptr<CMikeyImpl> m_impl;
};

} // namespace StreamSvr
} // namespace Orvik
