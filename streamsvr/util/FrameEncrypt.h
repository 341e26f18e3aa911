// AES-128 encryption of private VXAV frames, one 16-byte block at a time
// with no chaining, as the devices do it. Version 1 encrypts everything
// behind the header and extension area (the output is up to 15 bytes longer
// than its header says); version 2 encrypts one region of the payload and
// describes it in a 0x95 extension record.
//
// All four answer 0 when the output holds the result (the input itself for a
// frame that passes through) and -1 on failure, with the output untouched.
// Frames come from the network: every length in them is checked against the
// frame's real size before it is used.
#pragma once

#include <cstdint>

#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {

enum { frameKeyLength = 16 };

// Version-2 settings, the caller's.
struct FrameEncryptConfig {
    // Byte 1 of the 0x95 record.
    uint8_t algorithm;
    // 0 no frame; 1 frames of type 'I', 'J' and 1; 2 and 3 also 'A'.
    int32_t mode;
    // Start of the region, from the start of the payload.
    uint16_t offset;
    // Only whole 16-byte blocks of it are encrypted.
    uint32_t length;
    uint8_t key[frameKeyLength];
};

// force 0: I frames and pictures only; else every kind but assist data.
int encryptFrame(const CMediaFrame& input, CMediaFrame& output, const uint8_t* key, int force);
// force 0: I frames and pictures only; else every kind.
int decryptFrame(const CMediaFrame& input, CMediaFrame& output, const uint8_t* key, int force);
int encryptFrameV2(const CMediaFrame& input, CMediaFrame& output, const FrameEncryptConfig& config);
// Only the key of the settings is used.
int decryptFrameV2(const CMediaFrame& input, CMediaFrame& output, const FrameEncryptConfig& config);

// Offset of the first record with this tag in an extension area, or -1. The
// walk stops at a tag it does not know and at a record that runs past the
// area.
int findFrameExtension(const uint8_t* area, int length, uint8_t tag);

} // namespace StreamSvr
} // namespace Orvik
