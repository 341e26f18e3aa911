/*
 * Looks up audio codecs by number, by name and by RTP payload, and writes the AAC configuration
 * text. The codec number links the two constant tables: a configuration name gives the number, and
 * the number with a sample rate gives the RTP name and payload type. The tables are constant and
 * the functions keep no state, so calls need no order and no lock.
 */
#include "streamapp/streamsource/MediaTables.h"

#include <cstdio>
#include <cstring>

namespace Orvik {
namespace StreamApp {

namespace {

struct AudioRtpRow {
    int encodeType;
    int sampleRate;
    int payloadType;
    const char* name;
};

// Row order matters: of several rows for one codec, the first is the fallback for a rate that none
// of them has.
const AudioRtpRow audioRtpTable[] = {
    { 7, 8000, 8, "PCMA" },
    { 8, 8000, 18, "G729" },
    { 9, 8000, 5, "DVI4" },
    { 9, 16000, 6, "DVI4" },
    { 10, 8000, 0, "PCMU" },
    { 11, 8000, 2, "G721" },
    { 12, 8000, 0, "PCM8_VWIS" },
    { 13, 8000, 5, "MS_ADPCM" },
    { 14, 8000, 8, "PCMA" },
    { 15, 8000, 97, "AMR-NB" },
    { 16, 8000, 97, "L16" },
    { 25, 8000, 97, "G723.1" },
    { 26, 8000, 97, "MPEG4-GENERIC" },
    { 27, 8000, 97, "G726-40" },
    { 28, 8000, 97, "G726-32" },
    { 29, 8000, 97, "G726-24" },
    { 30, 8000, 97, "G726-16" },
    { 31, 16000, 14, "MPA" },
    { 33, 16000, 14, "MPA" },
    { 34, 16000, 97, "G7221" },
};

} // namespace

const char* const StreamNameTable[4] = { "Main", "Extra1", "Extra2", "Extra3" };

namespace {

// Order matters here too: the first entry of a number is the name given back for it, so 30 yields
// "G.726" and not "G.726-16".
const struct {
    const char* name;
    int encodeType;
} audioEncodeNames[] = {
    { "G711", 7 }, { "G729", 8 }, { "G.729", 8 }, { "ADPCM", 9 }, { "G.711", 10 }, { "G.711U", 10 },
    { "G.711Mu", 10 }, { "PCMU", 10 }, { "G721", 11 }, { "PCM8_VWIS", 12 }, { "MS_ADPCM", 13 },
    { "G.711A", 14 }, { "PCMA", 14 }, { "PCM16", 16 }, { "PCM", 16 }, { "G723.1", 25 }, { "AAC", 26 },
    { "G.726-40", 27 }, { "G.726-32", 28 }, { "G.726-24", 29 }, { "G.726", 30 }, { "G.726-16", 30 },
    { "MPEG2-Layer2", 31 }, { "MP2L2", 31 }, { "G.722.1", 34 }, { "G722.1", 34 },
};

} // namespace

int audioEncodeTypeOfName(const char* name)
{
    // A null name matches no entry and so ends at the default 7 as well.
    for (const auto& entry : audioEncodeNames) {
        if (name != nullptr && strcmp(name, entry.name) == 0) {
            return entry.encodeType;
        }
    }
    return 7;
}

const char* audioEncodeNameOf(int encodeType)
{
    for (const auto& entry : audioEncodeNames) {
        if (entry.encodeType == encodeType) {
            return entry.name;
        }
    }
    return nullptr;
}

const char* getAudioRtpInfo(int encodeType, int sampleRate, int& payloadType)
{
    const AudioRtpRow* found = nullptr;
    for (const AudioRtpRow& row : audioRtpTable) {
        if (row.encodeType != encodeType) {
            continue;
        }
        // An exact rate ends the search, otherwise the codec's first row is kept: codec 9 gives
        // payload type 6 at 16000, but 5, from its 8000 row, at 32000.
        if (row.sampleRate == sampleRate) {
            found = &row;
            break;
        }
        if (found == nullptr) {
            found = &row;
        }
    }
    // payloadType is left as the caller set it in this case.
    if (found == nullptr) {
        return nullptr;
    }
    payloadType = found->payloadType;
    return found->name;
}

int makeAacConfigHex(int sampleRate, int channels, char* text)
{
    static const int rates[]
        = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350 };
    int index = 11;
    for (int i = 0; i < static_cast<int>(sizeof(rates) / sizeof(rates[0])); ++i) {
        if (rates[i] == sampleRate) {
            index = i;
            break;
        }
    }
    // Object type 2 (5 bits), frequency index (4 bits), channel configuration (4 bits).
    unsigned first = 0x10 + (index >> 1);
    // The low bit of the index becomes the top bit of the second byte. For 48000 Hz and 2 channels
    // the index is 3, first is 0x10 + 1 = 0x11, second is 128 + 16 = 0x90, and the text is "1190".
    unsigned second = ((index & 1) * 128 + static_cast<unsigned>(channels) * 8) & 0xFF;
    snprintf(text, 16, "%02X%02X", first, second);
    return 0;
}

} // namespace StreamApp
} // namespace Orvik
