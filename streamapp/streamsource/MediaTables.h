// Tables the server's stream sources and the client's push source share: the
// RTP payload of each private-format audio codec, the audio encode names, the
// AAC configuration text and the names of a channel's streams.
#pragma once

namespace Orvik {
namespace StreamApp {

// The RTP encoding name of a private-format audio codec, its payload type in
// payloadType: the row of that codec and rate, else the codec's first row;
// null for a codec the table lacks.
const char* getAudioRtpInfo(int encodeType, int sampleRate, int& payloadType);
// The AAC LC AudioSpecificConfig as four upper-case hexadecimal digits into
// text (room for 16 characters); an unknown rate counts as 8000 Hz. 0.
int makeAacConfigHex(int sampleRate, int channels, char* text);

// The private-format audio codec of an audio encode name of the host's
// configurations and recordings ("G.711A", "AAC", ...; exact); 7 (G.711)
// for a name the table lacks.
int audioEncodeTypeOfName(const char* name);
// The first name of a codec in that table, null for a codec it lacks.
const char* audioEncodeNameOf(int encodeType);

// Stream names by subtype.
extern const char* const StreamNameTable[4];

} // namespace StreamApp
} // namespace Orvik
