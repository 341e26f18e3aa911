// Test helpers for the audio helpers and their users: 16-bit PCM as bytes,
// ffmpeg's decode of a file, and the signal-to-noise ratio of a result
// against a reference after finding the lag that aligns them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"

namespace Orvik {
namespace Test {
namespace Audio {

inline std::vector<int16_t> samplesOf(const std::string& bytes)
{
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

inline std::string bytesOf(const std::vector<int16_t>& samples)
{
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

// The file decoded by ffmpeg to interleaved s16 at its own rate and channels;
// `input` is put before "-i" (such as "-f alaw -ar 8000"), `output` after it
// (such as "-ar 8000 -ac 1").
inline std::vector<int16_t> decoded(const std::string& path, const std::string& input = "", const std::string& output = "")
{
    return samplesOf(
        commandOutput("ffmpeg -v error " + input + " -i '" + path + "' " + output + " -f s16le - 2>/dev/null"));
}

// Every `channels`-th sample from `channel` on.
inline std::vector<int16_t> channelOf(const std::vector<int16_t>& samples, int channels, int channel)
{
    std::vector<int16_t> one;
    for (size_t i = static_cast<size_t>(channel); i < samples.size(); i += static_cast<size_t>(channels)) {
        one.push_back(samples[i]);
    }
    return one;
}

// SNR in dB of `test` against `reference` where test[i + lag] is meant to
// be reference[i], over the reference's middle (its first and last `margin`
// samples left out); -1000 when they do not overlap.
inline double snrAt(const std::vector<int16_t>& reference, const std::vector<int16_t>& test, long lag, long margin,
    long limit = -1)
{
    double signal = 0;
    double noise = 0;
    long end = static_cast<long>(reference.size()) - margin;
    if (limit >= 0) {
        end = std::min(end, margin + limit);
    }
    long counted = 0;
    for (long i = margin; i < end; ++i) {
        const long j = i + lag;
        if (j < 0 || j >= static_cast<long>(test.size())) {
            continue;
        }
        const double d = static_cast<double>(reference[i]) - test[j];
        signal += static_cast<double>(reference[i]) * reference[i];
        noise += d * d;
        ++counted;
    }
    if (counted < (end - margin) / 2 || signal == 0) {
        return -1000;
    }
    return noise == 0 ? 1000 : 10 * std::log10(signal / noise);
}

// The best SNR over the lags from `lowest` to `highest`: the lag is searched
// on a stretch of `window` samples, the SNR measured over the whole middle.
inline double alignedSnr(const std::vector<int16_t>& reference, const std::vector<int16_t>& test, long lowest,
    long highest, long margin, long* foundLag = nullptr, long window = 4000)
{
    long best = lowest;
    double bestSnr = -1000;
    for (long lag = lowest; lag <= highest; ++lag) {
        const double snr = snrAt(reference, test, lag, margin, window);
        if (snr > bestSnr) {
            bestSnr = snr;
            best = lag;
        }
    }
    if (foundLag != nullptr) {
        *foundLag = best;
    }
    return snrAt(reference, test, best, margin);
}

} // namespace Audio
} // namespace Test
} // namespace Orvik
