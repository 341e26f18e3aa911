// Frame encryption of VXAV frames made by the frame builder: the blocks
// against the openssl command, both versions there and back, which frames
// each mode takes, and frames whose lengths lie.
#include "streamsvr/util/FrameEncrypt.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Memory/Packet.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/CommandOutput.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/util/FrameState.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using Bytes = std::vector<uint8_t>;
using Test::CStreamLogCapture;
using Test::hexText;
using Test::runCommand;

// Sixteen bytes, as AES-128 needs. The functions under test get them raw and the openssl command
// gets the same bytes as hex, so both sides encrypt under one key.
const Bytes key = { 0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c };

// Low byte first: 10 00 FF FF reads as 0xFFFF0010. The top byte is cast before its shift because
// it would otherwise be promoted to int, where a byte of 0x80 or more reaches the sign bit.
uint32_t le32(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24; }

// The counterpart of le32: the byte at index i takes bits 8 * i and up, so 0xFFFF0010 is stored as
// 10 00 FF FF. The caller must have four bytes at the target.
void putLe32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Byte 22 holds the length of the extension area behind the fixed header, so payload and trailer
// start here. Being one byte, it can count no more than 255.
size_t headerLength(const Bytes& frame) { return vxavHeaderSize + frame[22]; }

// A frame as a decoder builds it: 1280 x 720 pictures, no OSD area.
Bytes buildFrame(uint8_t type, uint32_t payloadLength, uint32_t skipDataCheck = 0)
{
    CVxavFrameBuilder builder;
    builder.setChannel(1);
    builder.setFrameType(type);
    builder.setSequence(77);
    builder.setTimestamp(1234);
    builder.setEncodeType(2);
    builder.setResolution(1280, 720);
    builder.setFrameRate(25);
    builder.setAudioFormat(1, 2);
    builder.setAudioChannel(1, 0);
    builder.setSkipDataCheck(skipDataCheck);
    uint32_t offset = 0;
    // expand_len gives the size of the whole frame and sets offset to the start of the payload. It
    // comes after the setters because the area ahead of the payload depends on them: an 'I' frame
    // gets 16 bytes of extensions, a 'P' frame 8.
    Bytes frame(builder.expand_len(payloadLength, offset));
    for (uint32_t i = 0; i < payloadLength; ++i) {
        // The values run 3, 40, 77, 114 and so on. As 37 is odd they repeat only after 256 bytes,
        // so the 16-byte blocks within such a stretch differ and ECB output would show a swapped
        // or shifted block.
        frame[offset + i] = static_cast<uint8_t>(3 + 37 * i);
    }
    // The payload is already in place, so anything build() derives from it sees the final bytes.
    builder.build(frame.data());
    return frame;
}

// A media frame over exactly these bytes, so that ASan sees a read past
// them, with frame information of its own for the type letter.
CMediaFrame frameOver(Bytes& bytes, int type)
{
    // The case without any bytes gets an empty media frame; there is no buffer to wrap.
    if (bytes.empty()) {
        return CMediaFrame();
    }
    // The packet wraps the caller's bytes with an empty release procedure and copies nothing. The
    // vector must therefore outlive the frame and keep its size, and tests can tell by the buffer
    // address whether a frame is still the one they put in.
    Memory::CPacket outside(bytes.data(), bytes.size(), Memory::CPacket::ReleaseProc());
    CMediaFrame frame(Stream::CMediaFrame(outside, 0, bytes.size()));
    frame.setType(type);
    return frame;
}

// Takes a copy, so that the result can be compared and cut up without regard to the frame it came
// from.
Bytes bytesOf(const CMediaFrame& frame) { return Bytes(frame.getBuffer(), frame.getBuffer() + frame.size()); }

// Whole blocks through the openssl command.
Bytes opensslEcb(const Bytes& plain)
{
    // With -nopad the input must be whole blocks of 16 bytes. The -v keeps od from folding equal
    // rows into an asterisk, tr joins the rows, and the closing echo ends the text with a newline,
    // so that good output is exactly one line.
    std::vector<std::string> lines
        = runCommand("openssl enc -aes-128-ecb -nopad -K " + hexText(key) + " | od -An -v -tx1 | tr -d ' \\n'; echo",
            std::string(plain.begin(), plain.end()));
    Bytes sealed;
    if (lines.size() == 1) {
        for (size_t at = 0; at + 1 < lines[0].size(); at += 2) {
            sealed.push_back(static_cast<uint8_t>(std::stoi(lines[0].substr(at, 2), nullptr, 16)));
        }
    }
    // The echo yields a line even when openssl fails, so the line count alone proves nothing. The
    // length comparison catches that case.
    EXPECT_EQ(plain.size(), sealed.size()) << "openssl gave " << lines.size() << " lines";
    return sealed;
}

FrameEncryptConfig regionConfig(int mode, uint16_t offset, uint32_t length)
{
    // Zeroed first, so that fields not set below have a known value. Decryption tests pass 0 for
    // mode, offset and length, because the region then comes from the record in the frame; the key
    // still comes from here.
    FrameEncryptConfig config = {};
    config.algorithm = 1;
    config.mode = mode;
    config.offset = offset;
    config.length = length;
    memcpy(config.key, key.data(), key.size());
    return config;
}

// A body (payload and trailer) of 100 bytes is the devices' usual case; whole
// blocks and a trailer alone are the edges.
TEST(FrameEncryptTest, Version1BlocksEqualOpensslAndComeBack)
{
    // With the 8-byte trailer the bodies are 100, 96 and 8 bytes, which seal to 112, 96 and 16. A
    // body that already ends on a block gets no further block.
    for (uint32_t payloadLength : { 92u, 88u, 0u }) {
        SCOPED_TRACE(testing::Message() << "payload " << payloadLength);
        Bytes plain = buildFrame('I', payloadLength);
        size_t header = headerLength(plain);
        size_t body = plain.size() - header;
        size_t padded = (body + 15) / 16 * 16;
        CMediaFrame input = frameOver(plain, 'I');
        CMediaFrame sealed;
        ASSERT_EQ(0, encryptFrame(input, sealed, key.data(), 0));
        Bytes out = bytesOf(sealed);
        ASSERT_EQ(header + padded, out.size());
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + header), Bytes(out.begin(), out.begin() + header));
        // The expected input of the cipher is the body filled up with zeros: 12 of them behind 100
        // bytes. The trailer is part of the body and is encrypted with it.
        Bytes zeroFilled(plain.begin() + header, plain.end());
        zeroFilled.resize(padded);
        EXPECT_EQ(opensslEcb(zeroFilled), Bytes(out.begin() + header, out.end()));

        CMediaFrame opened;
        // The fill is gone again after decryption. The header went out unchanged, so its total
        // length still counts the frame without the fill.
        ASSERT_EQ(0, decryptFrame(sealed, opened, key.data(), 0));
        EXPECT_EQ(plain, bytesOf(opened));
    }
}

// Sequence and time values 1 to 5 follow only with the lost-frame switch on;
// decryption hands on the bytes alone.
TEST(FrameEncryptTest, Version1CopiesFrameInformation)
{
    for (bool lostFrames : { false, true }) {
        SCOPED_TRACE(testing::Message() << "lost-frame switch " << lostFrames);
        // The switch is static state, not an argument of encryptFrame, so it has to be set before
        // the call.
        CFrameState::setEnable(lostFrames);
        Bytes plain = buildFrame('I', 40);
        CMediaFrame input = frameOver(plain, 'I');
        input.setLevel(1);
        input.setSequence(4242);
        for (int index = 0; index <= 5; ++index) {
            // Each time value differs, 1000 to 1005, so a value copied to the wrong index would
            // show.
            input.setTimestamp(1000 + index, index);
        }
        CMediaFrame sealed;
        ASSERT_EQ(0, encryptFrame(input, sealed, key.data(), 0));
        EXPECT_EQ('I', sealed.getType());
        EXPECT_EQ(1, sealed.getLevel());
        EXPECT_EQ(1000, sealed.getTimestamp(0));
        EXPECT_EQ(lostFrames ? 4242 : 0, sealed.getSequence());
        for (int index = 1; index <= 5; ++index) {
            EXPECT_EQ(lostFrames ? 1000 + index : 0, sealed.getTimestamp(index));
        }
        // A fresh frame has nothing to hand on by itself, so the zeros below show that
        // decryptFrame leaves level and time alone.
        CMediaFrame opened;
        ASSERT_EQ(0, decryptFrame(sealed, opened, key.data(), 0));
        EXPECT_EQ(0, opened.getLevel());
        EXPECT_EQ(0, opened.getTimestamp(0));
    }
    // Off again, because the setting would otherwise carry over to tests that run later in the
    // same process.
    CFrameState::setEnable(false);
}

// For one type letter and force flag, whether each direction works on the frame or hands it
// through.
struct KindCase {
    uint8_t type;
    int force;
    bool encrypts;
    bool decrypts;
};

// A frame passes through as the input itself; a 24-byte payload gives a body
// of whole blocks, so that decryption runs on any frame.
TEST(FrameEncryptTest, Version1KindsByForceFlag)
{
    // Without force only 'I', 'J' and 1 are taken. Force adds 'P', 'A' and 'B' in both directions,
    // but 'W' only for decryption, hence the two separate columns.
    const KindCase cases[] = {
        { 'I', 0, true, true },
        { 'J', 0, true, true },
        { 1, 0, true, true },
        { 'P', 0, false, false },
        { 'A', 0, false, false },
        { 'B', 0, false, false },
        { 'W', 0, false, false },
        { 'P', 1, true, true },
        { 'A', 1, true, true },
        { 'B', 1, true, true },
        { 'W', 1, false, true },
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " force " << c.force);
        Bytes plain = buildFrame(c.type, 24);
        ASSERT_EQ(0u, (plain.size() - headerLength(plain)) % 16);
        CMediaFrame input = frameOver(plain, c.type);
        CMediaFrame output;
        ASSERT_EQ(0, encryptFrame(input, output, key.data(), c.force));
        // The input wraps its vector without a copy, so an equal address means that the very same
        // frame came back and a different one means that a new frame was written.
        EXPECT_EQ(c.encrypts, output.getBuffer() != input.getBuffer());
        // Decryption is given the plain frame, not the sealed one. Only the choice to run matters
        // here, and the 32-byte body lets it run.
        ASSERT_EQ(0, decryptFrame(input, output, key.data(), c.force));
        EXPECT_EQ(c.decrypts, output.getBuffer() != input.getBuffer());
    }
}

TEST(FrameEncryptTest, Version1RefusesABodyOfPartBlocks)
{
    Bytes frame = buildFrame('I', 9);
    // 9 payload bytes and the 8-byte trailer make 17, one more than a block.
    ASSERT_EQ(17u, frame.size() - headerLength(frame));
    CMediaFrame input = frameOver(frame, 'I');
    // The output already holds another frame, so that the last check can show a refused call
    // leaves it in place.
    Bytes before = buildFrame('P', 4);
    CMediaFrame output = frameOver(before, 'P');
    CStreamLogCapture log;
    EXPECT_EQ(-1, decryptFrame(input, output, key.data(), 1));
    EXPECT_TRUE(log.contains("failed to encode with AES raw_size is 17"));
    EXPECT_EQ(before.data(), output.getBuffer());
}

// Offset 4, length 40: two blocks from payload byte 4, the record says 32.
TEST(FrameEncryptTest, Version2RegionRoundTrip)
{
    // The payload is 64 bytes, so the region from 4 to 36 leaves plain bytes on both sides of it.
    Bytes plain = buildFrame('I', 64);
    size_t header = headerLength(plain);
    CMediaFrame input = frameOver(plain, 'I');
    input.setLevel(1);
    input.setTimestamp(500, 0);
    const FrameEncryptConfig config = regionConfig(1, 4, 40);
    CMediaFrame sealed;
    ASSERT_EQ(0, encryptFrameV2(input, sealed, config));
    Bytes out = bytesOf(sealed);
    // The frame grows by the 8-byte region record alone. Unlike version 1 there is no fill, as
    // only whole blocks inside the payload are encrypted.
    ASSERT_EQ(plain.size() + 8, out.size());
    // The extension length, the total length in the header, the byte sum over the first 23 bytes
    // and the length in the trailer must all follow the growth.
    EXPECT_EQ(plain[22] + 8, out[22]);
    EXPECT_EQ(out.size(), le32(&out[12]));
    EXPECT_EQ(frameByteSum(out.data(), 23), out[23]);
    EXPECT_EQ(0, memcmp(&out[out.size() - 8], "vxav", 4));
    EXPECT_EQ(out.size(), le32(&out[out.size() - 4]));
    EXPECT_EQ((Bytes { 0x95, 1, 4, 0, 32, 0, 0, 0 }), Bytes(&out[header], &out[header + 8]));
    // The same header and records up to the data check, which follows.
    Bytes grown(plain.begin(), plain.begin() + header - 8);
    // The expected header is derived from the plain one in the order the fields depend on each
    // other: the sum at byte 23 covers the two lengths, so it is taken last.
    grown[22] += 8;
    putLe32(&grown[12], static_cast<uint32_t>(out.size()));
    grown[23] = static_cast<uint8_t>(frameByteSum(grown.data(), 23));
    EXPECT_EQ(grown, Bytes(out.begin(), out.begin() + header - 8));

    const uint8_t* before = &plain[header];
    // The new record sits behind the others, so the payload starts 8 bytes later than in the plain
    // frame.
    const uint8_t* after = &out[header + 8];
    EXPECT_EQ(0, memcmp(before, after, 4));
    EXPECT_EQ(opensslEcb(Bytes(before + 4, before + 36)), Bytes(after + 4, after + 36));
    EXPECT_EQ(0, memcmp(before + 36, after + 36, 64 - 36));
    const uint8_t* check = &out[header - 8];
    ASSERT_EQ(0x88, check[0]);
    // The sum in the data check covers the payload as sent, with the region encrypted, and not the
    // plain one.
    EXPECT_EQ(frameWordSum(after, 64), le32(check + 1));
    EXPECT_EQ(0, check[7]);
    EXPECT_EQ('I', sealed.getType());
    EXPECT_EQ(1, sealed.getLevel());
    EXPECT_EQ(500, sealed.getTimestamp(0));

    CMediaFrame opened;
    // The zero region in the configuration shows that offset 4 and length 32 are read from the
    // record. The result equals the plain frame in every byte, so the record is taken out and
    // lengths and sums are put back.
    ASSERT_EQ(0, decryptFrameV2(sealed, opened, regionConfig(0, 0, 0)));
    EXPECT_EQ(plain, bytesOf(opened));
    EXPECT_EQ('I', opened.getType());
    EXPECT_EQ(1, opened.getLevel());
    EXPECT_EQ(500, opened.getTimestamp(0));
}

struct ModeCase {
    int mode;
    uint8_t type;
    uint16_t offset;
    uint32_t length;
    bool encrypts;
};

TEST(FrameEncryptTest, Version2ModesAndRegionsChooseTheFrames)
{
    // The payload is 64 bytes: 48 + 16 just fits, 49 + 16 does not. Length 65 is refused although
    // it would round down to 64, so the limit applies to the length as configured. A frame not
    // taken is no error; the answer stays 0.
    const ModeCase cases[] = {
        { 0, 'I', 0, 16, false },
        { 1, 'I', 0, 16, true },
        { 1, 'J', 0, 16, true },
        { 1, 1, 0, 16, true },
        { 1, 'A', 0, 16, false },
        { 1, 'P', 0, 16, false },
        { 2, 'A', 0, 16, true },
        { 3, 'A', 0, 16, true },
        { 3, 'P', 0, 16, false },
        { 9, 'I', 0, 16, false },
        { 1, 'I', 48, 16, true },
        { 1, 'I', 49, 16, false },
        { 1, 'I', 0, 65, false },
        // Offset and length wrap 32 bits.
        { 1, 'I', 0xFFFF, 0xFFFF0010u, false },
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " type " << int(c.type) << " region " << c.offset << "+"
                                        << c.length);
        Bytes plain = buildFrame(c.type, 64);
        CMediaFrame input = frameOver(plain, c.type);
        CMediaFrame output;
        ASSERT_EQ(0, encryptFrameV2(input, output, regionConfig(c.mode, c.offset, c.length)));
        EXPECT_EQ(c.encrypts, output.getBuffer() != input.getBuffer());
    }
}

TEST(FrameEncryptTest, Version2NeedsTheDataCheckRecord)
{
    // The last argument leaves the 0x88 record out. Encryption has to rewrite the sum in that
    // record, so it refuses the frame; the -1 in the message is what the search gives for a
    // missing tag.
    Bytes plain = buildFrame('I', 64, 1);
    CMediaFrame input = frameOver(plain, 'I');
    Bytes before = buildFrame('P', 4);
    CMediaFrame output = frameOver(before, 'P');
    CStreamLogCapture log;
    EXPECT_EQ(-1, encryptFrameV2(input, output, regionConfig(1, 0, 16)));
    EXPECT_TRUE(log.contains("Locate 0x88 fail,locate :-1!\n"));
    EXPECT_EQ(before.data(), output.getBuffer());
}

// Region-encrypted 'I' frame of 64 payload bytes: the 0x95 record lies at 16
// of a 24-byte extension area.
Bytes regionFrame()
{
    Bytes plain = buildFrame('I', 64);
    CMediaFrame input = frameOver(plain, 'I');
    CMediaFrame sealed;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one.
    EXPECT_EQ(0, encryptFrameV2(input, sealed, regionConfig(1, 0, 16)));
    return bytesOf(sealed);
}

TEST(FrameEncryptTest, Version2DecryptionNeedsTheDataCheckRecord)
{
    Bytes sealed = regionFrame();
    int check = findFrameExtension(&sealed[vxavHeaderSize], sealed[22], vxavTagDataCheck);
    ASSERT_GE(check, 0);
    // The search result counts from the start of the extension area, hence the added header size.
    // Tag 0x82 still lets the walk reach the region record behind it, so the call fails over the
    // data check and does not pass the frame by.
    sealed[vxavHeaderSize + check] = 0x82;
    CMediaFrame input = frameOver(sealed, 'I');
    CMediaFrame output;
    CStreamLogCapture log;
    EXPECT_EQ(-1, decryptFrameV2(input, output, regionConfig(0, 0, 0)));
    EXPECT_TRUE(log.contains("Locate 0x88 fail, locate :-1!\n")) << log.text();
}

// Changes the header's length at byte 12 only. The trailer's copy and the byte sum at 23 stay as
// they were.
void setTotalLength(Bytes& frame, uint32_t total) { putLe32(&frame[12], total); }

// A P frame whose extension area of 248 bytes (60 compact format records
// and the data check) leaves no room for the region record.
Bytes fullAreaFrame(uint32_t payloadLength)
{
    // A 'P' frame starts with the data check as its only record, 8 bytes, which the insertion
    // below pushes back to the end of the area.
    Bytes frame = buildFrame('P', payloadLength);
    frame.insert(frame.begin() + vxavHeaderSize, 240, 0);
    for (size_t at = vxavHeaderSize; at < vxavHeaderSize + 240; at += 4) {
        frame[at] = vxavTagVideoFormatCompact;
    }
    // 240 + 8. A region record would make it 256, which one byte stores as 0.
    frame[22] = 248;
    setTotalLength(frame, static_cast<uint32_t>(frame.size()));
    putLe32(&frame[frame.size() - 4], static_cast<uint32_t>(frame.size()));
    return frame;
}

// The region lies behind the records, so that a frame written with the
// extension length wrapped to 0 would still find its data check.
TEST(FrameEncryptTest, Version2RefusesAFullExtensionArea)
{
    Bytes plain = fullAreaFrame(300);
    // The frame information says 'I' although the bytes say 'P'. Mode 1 goes by the former; as a
    // 'P' frame it would be handed through with answer 0 before the room is looked at.
    CMediaFrame input = frameOver(plain, 'I');
    Bytes before = buildFrame('P', 4);
    CMediaFrame output = frameOver(before, 'P');
    CStreamLogCapture log;
    EXPECT_EQ(-1, encryptFrameV2(input, output, regionConfig(1, 256, 16)));
    EXPECT_TRUE(log.contains("no room for the region record behind 248 bytes of extensions"));
    EXPECT_EQ(before.data(), output.getBuffer());
}

// A way to damage a frame, and what each of the four functions answers to it.
struct MalformedCase {
    const char* what;
    std::function<Bytes()> make;
    // encryptFrame and decryptFrame forced, encryptFrameV2 mode 1 on the
    // first block, decryptFrameV2.
    int answers[4];
};

TEST(FrameEncryptTest, MalformedFramesAreRefused)
{
    const MalformedCase cases[] = {
        { "no bytes", [] { return Bytes(); }, { -1, -1, -1, -1 } },
        { "wrong magic",
            [] {
                Bytes frame = buildFrame('I', 64);
                frame[0] = 'X';
                return frame;
            },
            { -1, -1, -1, -1 } },
        { "three bytes",
            [] {
                return Bytes { 'V', 'X', 'A' };
            },
            { -1, -1, -1, -1 } },
        { "header cut short",
            [] {
                Bytes frame = buildFrame('I', 64);
                // Ends before byte 22, so not even the extension length can be read.
                frame.resize(20);
                return frame;
            },
            { -1, -1, -1, -1 } },
        { "extension area cut short",
            [] {
                Bytes frame = buildFrame('I', 64);
                // Byte 22 is there and says 16, but the frame ends inside that area.
                frame.resize(30);
                return frame;
            },
            { -1, -1, -1, -1 } },
        { "extension length past the end",
            [] {
                Bytes frame = buildFrame('I', 64);
                // Only 88 bytes follow the fixed header: 16 of extensions, 64 of payload and 8 of
                // trailer.
                frame[22] = 200;
                return frame;
            },
            { -1, -1, -1, -1 } },
        { "total length past the frame",
            [] {
                // 88 + 8 makes whole blocks, so forced version 1 decryption gets past the block
                // check and refuses over the total length alone. Version 1 encryption does not
                // depend on that field.
                Bytes frame = buildFrame('I', 88);
                setTotalLength(frame, static_cast<uint32_t>(frame.size()) + 1000);
                return frame;
            },
            { 0, -1, -1, 0 } },
        { "total length short of the last block",
            [] {
                Bytes frame = buildFrame('I', 88);
                // The body would be 80 bytes by the header but 96 by the frame, more than block
                // fill can explain. Version 2 still encrypts, as its first block lies well inside
                // the shorter length.
                setTotalLength(frame, static_cast<uint32_t>(frame.size()) - 16);
                return frame;
            },
            { 0, -1, 0, 0 } },
        { "total length below the header",
            [] {
                Bytes frame = buildFrame('I', 88);
                setTotalLength(frame, 10);
                return frame;
            },
            { 0, -1, -1, 0 } },
        { "region wraps 32 bits",
            [] {
                Bytes frame = regionFrame();
                // The region record: its offset is at bytes 2 and 3, its length at 4 to 7. 0xFFFF
                // + 0xFFFF0010 is 15 in 32 bits, which would pass for a region inside the 64 bytes
                // if the sum were allowed to wrap.
                uint8_t* record = &frame[vxavHeaderSize + 16];
                record[2] = 0xFF;
                record[3] = 0xFF;
                putLe32(record + 4, 0xFFFF0010u);
                return frame;
            },
            { 0, -1, 0, -1 } },
        { "region record past the area",
            [] {
                Bytes frame = regionFrame();
                // The record runs from 16 to 24 but the area now ends at 20, so the search does
                // not find it, and version 2 decryption answers 0 as for a frame without a region.
                frame[22] -= 4;
                return frame;
            },
            { 0, -1, 0, 0 } },
        { "data check record past the area",
            [] {
                Bytes frame = buildFrame('P', 64);
                // The 8-byte data check no longer fits the area, so version 2 encryption finds
                // none and refuses.
                frame[22] = 4;
                return frame;
            },
            { 0, -1, -1, 0 } },
        { "unknown tag ahead",
            [] {
                Bytes frame = regionFrame();
                // The walk stops at the first record, so neither the data check nor the region
                // record is found: encryption refuses, decryption answers 0.
                frame[vxavHeaderSize] = vxavTagOsd;
                return frame;
            },
            { 0, -1, -1, 0 } },
        { "extension area full", [] { return fullAreaFrame(16); }, { 0, -1, -1, 0 } },
    };
    const char* names[] = { "encryptFrame", "decryptFrame", "encryptFrameV2", "decryptFrameV2" };
    for (const MalformedCase& c : cases) {
        Bytes frame = c.make();
        for (int function = 0; function < 4; ++function) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << names[function]);
            // Always 'I', whatever type the bytes carry, so that mode 1 takes each frame and its
            // damage decides the answer.
            CMediaFrame input = frameOver(frame, 'I');
            Bytes before = buildFrame('P', 4);
            CMediaFrame output = frameOver(before, 'P');
            int answer = 0;
            switch (function) {
            case 0:
                answer = encryptFrame(input, output, key.data(), 1);
                break;
            case 1:
                answer = decryptFrame(input, output, key.data(), 1);
                break;
            case 2:
                answer = encryptFrameV2(input, output, regionConfig(1, 0, 16));
                break;
            default:
                answer = decryptFrameV2(input, output, regionConfig(0, 0, 0));
                break;
            }
            EXPECT_EQ(c.answers[function], answer);
            // Whatever the reason for a refusal, the output must still be the frame it held before
            // the call.
            if (answer != 0) {
                EXPECT_EQ(before.data(), output.getBuffer());
            }
        }
    }
}

// The length is kept apart from the area, so that a case can end the search before the bytes do.
// Offset is the expected result, -1 for not found.
struct SearchCase {
    Bytes area;
    int length;
    uint8_t tag;
    int offset;
};

TEST(FrameEncryptTest, FindFrameExtensionWalksKnownRecords)
{
    // Three records end to end: 0x81 with 4 bytes at 0, 0x88 with 8 at 4, and 0x95 with 8 at 12.
    // With length 16 the last one starts inside the area but ends at 20, so it does not count.
    const Bytes records = { 0x81, 0, 2, 25, 0x88, 1, 2, 3, 4, 0, 0, 0, 0x95, 1, 0, 0, 16, 0, 0, 0 };
    // In the last three cases a 0x95 record follows a tag whose length the walk does not know. It
    // gives up there, since it cannot tell where the next record starts, and does not scan on for
    // the tag.
    const SearchCase cases[] = {
        { records, 20, 0x81, 0 },
        { records, 20, 0x88, 4 },
        { records, 20, 0x95, 12 },
        { records, 20, 0x96, -1 },
        // The record must lie wholly inside the area.
        { records, 16, 0x95, -1 },
        { records, 0, 0x81, -1 },
        { { 0xB1, 4, 0, 0, 0x95, 1, 0, 0, 16, 0, 0, 0 }, 12, 0x95, -1 },
        { { 0x99, 0, 0, 0, 0, 0, 0, 0, 0x95, 1, 0, 0, 16, 0, 0, 0 }, 16, 0x95, -1 },
        { { 0x85, 1, 2, 3, 0x95, 1, 0, 0, 16, 0, 0, 0 }, 12, 0x95, -1 },
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << std::hex << int(c.tag) << " in " << hexText(c.area) << std::dec
                                        << " length " << c.length);
        EXPECT_EQ(c.offset, findFrameExtension(c.area.data(), c.length, c.tag));
    }
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
