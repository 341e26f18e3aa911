// The encoder side of bit-rate adjusting: the settings record and the
// interface through which the adaptive sender reads and writes it.
#pragma once

#include <cstdint>

namespace Orvik {
namespace NetAutoAdaptor {

// Fifteen integers in the encoder's layout; only the bit rate is read here.
struct EncodeSettings {
    int32_t values[15] = {};

    int32_t bitrate() const { return values[4]; }
    void setBitrate(int32_t kbps) { values[4] = kbps; }
    // At least one of the size, rate and quality words is set.
    bool valid() const { return values[0] > 0 || values[1] > 0 || values[2] > 0 || values[3] > 0 || values[5] > 0; }
};

static_assert(sizeof(EncodeSettings) == 60, "EncodeSettings is a 60-byte record");

// Implemented by a stream's owner; called from the policy's pushing thread
// and from the adjust group's worker. Every operation answers 0, or -1.
class IEncodeConfig {
public:
    virtual ~IEncodeConfig() = default;
    // The settings in force now.
    virtual int getTmpConfig(int channel, int stream, EncodeSettings& settings) = 0;
    virtual int setEncodeConfig(int channel, int stream, EncodeSettings settings) = 0;
    // The configured settings.
    virtual int getEncodeConfig(int channel, int stream, EncodeSettings& settings) = 0;
    virtual int GetBitrateRange(int channel, int stream, int32_t& minimum, int32_t& maximum) = 0;
};

} // namespace NetAutoAdaptor
} // namespace Orvik
