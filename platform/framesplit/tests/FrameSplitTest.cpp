/*
 * Builds frames byte by byte, feeds them to the splitter through its C interface and compares what
 * comes out with short texts. The helpers at the top assemble records, headers and trailers, right
 * or deliberately wrong; split() feeds chunks to a fresh parser and drain() empties it after each,
 * turning frames and refusals into a list of strings in stream order. The tests of framing and
 * extension rules run along that path, while those of pointers, buffer room, errors and record
 * lookup call the interface directly. The fixture starts the library around each test, since no
 * parser can be made without that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/framesplit/FrameSplit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes a by value, so a chain of + keeps appending to a moved temporary and the caller's operands
// stay unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Low byte first, as the frame's fields are laid out: 0x0102 becomes 02 01.
Bytes le16(uint16_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

Bytes le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Copies the half-open range from..to and needs from <= to <= b.size().
Bytes slice(const Bytes& b, size_t from, size_t to)
{
    return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(to));
}

// One frame; total and trailer can be set wrong on purpose.
struct Frame {
    uint32_t sequence = 0;
    std::string payload;
    // At most 255 bytes, because build() writes their length into a single header byte.
    Bytes records;
    uint8_t kind = 0xFD;
    uint8_t subKind = 0;
    uint8_t channel = 0;
    uint32_t dateTime = 0;
    uint16_t timestamp = 0;
    uint32_t total = 0; // 0: the real length
    // Four characters, as the length behind the trailer magic has to start four bytes after it.
    const char* trailer = "vxav";
    uint32_t trailerTotal = 0; // 0: the real length
};

// Lays a frame out as 24 header bytes, records, payload and an 8-byte trailer. The sum covers the
// first 23 header bytes and is formed after the total is in place, so a frame with a wrong total
// still has a matching sum and is bad for its length alone.
Bytes build(const Frame& f)
{
    // Payload "abc" without records gives 24 + 0 + 3 + 8 = 35, which both length fields hold
    // unless the frame overrides them.
    const auto length = static_cast<uint32_t>(24 + f.records.size() + f.payload.size() + 8);
    Bytes header = bytesOf("VXAV") + Bytes{f.kind, f.subKind, f.channel, 0} + le32(f.sequence) +
                   le32(f.total != 0 ? f.total : length) + le32(f.dateTime) + le16(f.timestamp) +
                   Bytes{static_cast<uint8_t>(f.records.size())};
    uint8_t sum = 0;
    for (uint8_t b : header) {
        // The addition runs in int and is cut back to 8 bits each time, so the sum is modulo 256.
        sum = static_cast<uint8_t>(sum + b);
    }
    header.push_back(sum);
    return header + f.records + bytesOf(f.payload) + bytesOf(f.trailer) +
           le32(f.trailerTotal != 0 ? f.trailerTotal : length);
}

Bytes frame(uint32_t sequence, const std::string& payload, const Bytes& records = {})
{
    Frame f;
    f.sequence = sequence;
    f.payload = payload;
    f.records = records;
    return build(f);
}

// Filler of records: read as a record of its own it claims 176 bytes, which
// overruns every area here, so a record stepped over by the wrong length
// shows as a refused frame.
constexpr uint8_t kFill = 0xB0;

// The length must be at least 1, to have room for the tag.
Bytes record(uint8_t tag, size_t length)
{
    Bytes r(length, kFill);
    r[0] = tag;
    return r;
}

// The length byte counts the whole record, tag and itself included: sized(0xB1, 6) is B1 06 and
// four fillers. Two bytes are kept even for a smaller declared length, so that the length byte has
// a place.
Bytes sized(uint8_t tag, uint8_t length)
{
    Bytes r = record(tag, std::max<size_t>(length, 2));
    r[1] = length;
    return r;
}

// Eight head bytes and 16 for each of the n * m cells: grid(1, 2) is 8 + 32 = 40 bytes, grid(0, 5)
// is the head alone.
Bytes grid(uint8_t n, uint8_t m)
{
    Bytes r = record(0x99, 8 + n * m * 16u);
    r[1] = n;
    r[2] = m;
    return r;
}

// A 0x9C record declaring dataLength bytes and carrying `present` of them.
Bytes blob(uint16_t dataLength, size_t present)
{
    // The two lengths are separate so that a record can claim more than it carries: blob(0x0100,
    // 0) is 8 bytes that declare 256 more.
    Bytes r = record(0x9C, 8 + present);
    r[4] = static_cast<uint8_t>(dataLength);
    r[5] = static_cast<uint8_t>(dataLength >> 8);
    return r;
}

// An 8-byte record that marks the encrypted part of the payload by offset and length.
Bytes region(uint16_t offset, uint32_t length)
{
    return Bytes{0x95, 1} + le16(offset) + le32(length);
}

// "#sequence payload", and " aesN" for an encrypted region.
std::string shown(uint32_t sequence, const std::string& payload, int encrypted = -1)
{
    // With -1 the suffix is left off while 0 gives " aes0", so no region and an empty region read
    // differently.
    std::string s = "#" + std::to_string(sequence) + " " + payload;
    if (encrypted >= 0) {
        s += " aes" + std::to_string(encrypted);
    }
    return s;
}

// Writes an info in the form shown() gives, so that results can be compared as text.
std::string describe(const FrameSplitInfo& info)
{
    const std::string payload(reinterpret_cast<const char*>(info.payload), info.payloadLength);
    if (info.encryptKind == FRAMESPLIT_ENCRYPT_AES) {
        return shown(info.sequence, payload, static_cast<int>(info.encryptLength));
    }
    std::string s = shown(info.sequence, payload);
    // No expected text contains this suffix, so an unknown kind, or a length without encryption,
    // fails the comparison.
    if (info.encryptKind != FRAMESPLIT_ENCRYPT_NONE || info.encryptLength != 0) {
        s += " encryption " + std::to_string(info.encryptKind) + "/" + std::to_string(info.encryptLength);
    }
    return s;
}

// Compares the raw bytes, padding included, so it holds only if the call zeroed the whole struct.
bool cleared(const FrameSplitInfo& info)
{
    FrameSplitInfo zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&info, &zero, sizeof info) == 0;
}

// unique_ptr skips its deleter for null, so a parser that could not be made is not passed to
// Close.
struct CloseParser {
    void operator()(FrameSplitParser* parser) const { FrameSplit_Close(parser); }
};
using Parser = std::unique_ptr<FrameSplitParser, CloseParser>;

// Takes out every frame the buffered bytes hold; a refused frame shows as
// "refused".
void drain(FrameSplitHandle parser, std::vector<std::string>* seen)
{
    // Bounds the loop, so that a parser which keeps answering without using up bytes ends in the
    // failure below instead of a hang.
    for (int guard = 0; guard < 10000; ++guard) {
        FrameSplitInfo info;
        // Filled with a non-zero pattern first, so that cleared() passes only when the call itself
        // wrote the zeros.
        std::memset(&info, 0xA5, sizeof info);
        if (FrameSplit_NextFrame(parser, &info) != 0) {
            EXPECT_TRUE(cleared(info));
            const int error = FrameSplit_LastError(parser);
            if (error == FRAMESPLIT_ERR_BAD_FRAME) {
                seen->push_back("refused");
                // A refused frame is reported once; the next call has to go on behind it.
                continue;
            }
            EXPECT_EQ(error, FRAMESPLIT_ERR_NEED_DATA);
            return;
        }
        EXPECT_EQ(FrameSplit_LastError(parser), FRAMESPLIT_OK);
        // Tested before the pointers are followed below, and with a return, as a failed EXPECT
        // would not stop the function.
        if (info.frame == nullptr || info.payload == nullptr) {
            ADD_FAILURE() << "a frame without pointers";
            return;
        }
        // Byte 22 of the header is the length of the extension area, and the payload must begin
        // right behind that area.
        EXPECT_EQ(info.payload, info.frame + 24 + info.frame[22]);
        EXPECT_EQ(info.frameLength, 24u + info.frame[22] + info.payloadLength + 8);
        seen->push_back(describe(info));
    }
    ADD_FAILURE() << "the splitter does not move on";
}

// The last piece may be shorter: 12 bytes cut by 5 give 5, 5 and 2. The size must not be 0, or the
// loop would not advance.
std::vector<Bytes> chop(const Bytes& stream, size_t size)
{
    std::vector<Bytes> chunks;
    for (size_t at = 0; at < stream.size(); at += size) {
        chunks.push_back(slice(stream, at, std::min(stream.size(), at + size)));
    }
    return chunks;
}

// Feeds the chunks one by one, taking out the frames after each.
std::vector<std::string> split(const std::vector<Bytes>& chunks, uint32_t bufferSize)
{
    // Each call makes its own parser, so no bytes carry over from one case to the next.
    std::vector<std::string> seen;
    Parser parser(FrameSplit_Create(bufferSize));
    if (!parser) {
        ADD_FAILURE() << "no parser";
        return seen;
    }
    for (const Bytes& chunk : chunks) {
        // A chunk that is not taken counts as a failure, so bufferSize must have room for what the
        // last drain left plus the next chunk.
        EXPECT_EQ(FrameSplit_Input(parser.get(), chunk.data(), static_cast<uint32_t>(chunk.size())), 0);
        drain(parser.get(), &seen);
    }
    return seen;
}

// Holds each stream fed with it whole, so the tests using it do not depend on the buffer running
// full. The false header with kRoomy + 1 exceeds it by one.
constexpr uint32_t kRoomy = 4096;

// Pairs one start with one cleanup. Parsers are locals of the test bodies, so they are closed
// before the cleanup runs.
class PlatformFrameSplit : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(FrameSplit_Startup(), 0); }
    void TearDown() override { FrameSplit_Cleanup(); }
};

TEST_F(PlatformFrameSplit, InfoDescribesEachFrame)
{
    const auto described = [](uint8_t kind, uint8_t subKind, uint8_t channel, uint32_t sequence, uint32_t dateTime,
                              uint16_t timestamp, const std::string& payload, const Bytes& records) {
        Frame f;
        f.kind = kind;
        f.subKind = subKind;
        f.channel = channel;
        f.sequence = sequence;
        f.dateTime = dateTime;
        f.timestamp = timestamp;
        f.payload = payload;
        f.records = records;
        return f;
    };
    // The numbers of the first frame have differing bytes, so a swapped byte order would show, and
    // the last frame has several fields at their maximum and no payload. The first frame's records
    // take 4 + 8 = 12 bytes, which moves its payload to offset 36.
    struct Case {
        Frame frame;
        int encryptKind;
        uint32_t encryptLength;
    } cases[] = {
        {described(0xFD, 0x12, 0x07, 0x89ABCDEF, 0x2A5B3C4D, 0xBEEF, std::string(40, 'i'),
                   record(0x80, 4) + region(0, 16)),
         FRAMESPLIT_ENCRYPT_AES, 16},
        {described(0xF0, 0x01, 0x1F, 0x00000100, 0x01020304, 0x0102, "pcm", {}), FRAMESPLIT_ENCRYPT_NONE, 0},
        {described(0xFB, 0xFF, 0xFE, 7, 0xFFFFFFFF, 0xFFFF, "", {}), FRAMESPLIT_ENCRYPT_NONE, 0},
    };
    Bytes stream;
    for (const Case& c : cases) {
        stream = stream + build(c.frame);
    }
    Parser parser(FrameSplit_Create(kRoomy));
    ASSERT_TRUE(parser);
    ASSERT_EQ(FrameSplit_Input(parser.get(), stream.data(), static_cast<uint32_t>(stream.size())), 0);
    std::vector<FrameSplitInfo> infos;
    FrameSplitInfo info;
    // The pointers collected here are read only after the loop, so no input may come in between:
    // it could move the buffered bytes.
    while (FrameSplit_NextFrame(parser.get(), &info) == 0) {
        infos.push_back(info);
    }
    // Fatal, since the loop below uses the position in infos as an index into cases.
    ASSERT_EQ(infos.size(), std::size(cases));

    // Every info taken out since the last input still points at its frame.
    for (size_t i = 0; i < infos.size(); ++i) {
        const Frame& f = cases[i].frame;
        const FrameSplitInfo& got = infos[i];
        const Bytes bytes = build(f);
        EXPECT_EQ(got.kind, f.kind) << i;
        EXPECT_EQ(got.subKind, f.subKind) << i;
        EXPECT_EQ(got.channel, f.channel) << i;
        EXPECT_EQ(got.sequence, f.sequence) << i;
        EXPECT_EQ(got.dateTime, f.dateTime) << i;
        EXPECT_EQ(got.timestamp, f.timestamp) << i;
        // Fatal, because the next check reads frameLength bytes from the frame.
        ASSERT_EQ(got.frameLength, bytes.size()) << i;
        EXPECT_EQ(Bytes(got.frame, got.frame + got.frameLength), bytes) << i;
        EXPECT_EQ(got.payload, got.frame + 24 + f.records.size()) << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.payload), got.payloadLength), f.payload) << i;
        EXPECT_EQ(got.encryptKind, cases[i].encryptKind) << i;
        EXPECT_EQ(got.encryptLength, cases[i].encryptLength) << i;
    }
}

// The same frames come out however the stream is cut, also when the buffer
// holds no more than the longest frame and must move what it keeps.
TEST_F(PlatformFrameSplit, FramesDoNotDependOnHowTheStreamIsCut)
{
    // The frames are 37, 76, 38, 32 and 93 bytes long, 276 in all. The last payload begins with
    // the magic itself, which must not start a frame of its own.
    const Bytes frames[] = {
        frame(1, "first"),
        frame(2, "0123456789abcdef0123456789abcdef", record(0x80, 4) + region(0, 16)),
        frame(3, "", sized(0xB1, 6)),
        frame(4, ""),
        frame(5, "VXAV inside a payload", grid(1, 2)),
    };
    Bytes stream;
    uint32_t longest = 0;
    for (const Bytes& bytes : frames) {
        stream = stream + bytes;
        longest = std::max(longest, static_cast<uint32_t>(bytes.size()));
    }
    const std::vector<std::string> expected = {
        shown(1, "first"), shown(2, "0123456789abcdef0123456789abcdef", 16), shown(3, ""), shown(4, ""),
        shown(5, "VXAV inside a payload")};
    const auto all = static_cast<uint32_t>(stream.size());

    // The tight sizes follow from the longest frame of 93 bytes: at most 92 stay behind after a
    // drain, and 92 + 37 = 129 is longest + 36.
    struct Case {
        const char* name;
        size_t chunk;
        uint32_t bufferSize;
    } cases[] = {
        {"whole", stream.size(), all},
        {"byte by byte into a buffer as long as the longest frame", 1, longest},
        {"chunks of 5", 5, all},
        // After the frames are out fewer bytes than the longest frame are kept, so 5 more always fit.
        {"chunks of 5 into a tight buffer", 5, longest + 4},
        {"chunks of 37 into a tight buffer", 37, longest + 36},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split(chop(stream, c.chunk), c.bufferSize), expected) << c.name;
    }
    // Puts the cut at each inner position once, so it also falls inside the magic, the length
    // fields and the trailer.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        EXPECT_EQ(split({slice(stream, 0, cut), slice(stream, cut, stream.size())}, all), expected) << "cut at " << cut;
    }
}

// Bytes that do not begin a good frame are passed over and the frames
// around them come out.
TEST_F(PlatformFrameSplit, ResynchronisesBehindBytesThatAreNoFrame)
{
    const Bytes one = frame(1, "first frame");
    const Bytes two = frame(2, "second frame");
    // A "VXAV" in garbage: zero fields, then the given length and no records.
    const auto falseHeader = [](uint32_t total) {
        // 4 + 8 + 4 + 6 + 2 = 24 bytes, a full header with the length at offset 12, where build()
        // puts it.
        return bytesOf("VXAV") + Bytes(8, 0x11) + le32(total) + Bytes(6, 0x22) + Bytes{0, 0};
    };
    // 21 of 43 bytes: the length at offset 12 survives and says 43, but the place where the
    // trailer should be now lies inside the second frame.
    const Bytes half = slice(one, 0, one.size() / 2);
    // A frame with payload "abc" spoilt by the change.
    const auto damaged = [](void (*change)(Frame&)) {
        // Unchanged, this frame is 24 + 3 + 8 = 35 bytes, so a total of 39 points past the trailer
        // and 36 in the trailer is one too many. With an 8-byte record the least possible total is
        // 24 + 8 + 8 = 40, and the case sets 39.
        Frame f;
        f.sequence = 1;
        f.payload = "abc";
        change(f);
        return build(f);
    };
    // None of these cases expects "refused", unlike a well-framed frame with a bad extension area:
    // such bytes vanish without a report. A false header must not take its claimed length with it
    // either. In the case with 60, the first frame runs from 24 to 67, so skipping 60 bytes would
    // lose it.
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::string> expected;
    } cases[] = {
        {"garbage before", bytesOf("xyzVVXVXAjunk") + one, {shown(1, "first frame")}},
        {"garbage between", one + bytesOf("\x01\x02VX\x7fVXA") + two, {shown(1, "first frame"), shown(2, "second frame")}},
        {"run of V before", bytesOf("VVVVVVV") + one, {shown(1, "first frame")}},
        {"false magic, length short of header and trailer", falseHeader(31) + one, {shown(1, "first frame")}},
        {"false magic, length beyond the buffer", falseHeader(kRoomy + 1) + one, {shown(1, "first frame")}},
        {"false magic, no trailer where its length ends", falseHeader(60) + one + two,
         {shown(1, "first frame"), shown(2, "second frame")}},
        {"frame cut short by the next", half + two, {shown(2, "second frame")}},
        {"header length too small for its records",
         damaged([](Frame& f) { f.records = region(0, 0), f.total = 24 + 8 + 8 - 1; }) + two,
         {shown(2, "second frame")}},
        {"header length past the trailer", damaged([](Frame& f) { f.total = 24 + 3 + 8 + 4; }) + two,
         {shown(2, "second frame")}},
        {"trailer magic wrong", damaged([](Frame& f) { f.trailer = "vxaV"; }) + two, {shown(2, "second frame")}},
        {"trailer length differs", damaged([](Frame& f) { f.trailerTotal = 24 + 3 + 8 + 1; }) + two,
         {shown(2, "second frame")}},
    };
    // Fed byte by byte, the splitter meets each false start while its header or trailer is still
    // incomplete, and must reach the same result.
    for (const Case& c : cases) {
        EXPECT_EQ(split({c.stream}, kRoomy), c.expected) << c.name << ", whole";
        EXPECT_EQ(split(chop(c.stream, 1), kRoomy), c.expected) << c.name << ", byte by byte";
    }
}

// Every record is stepped over by its own length: a wrong length lands in
// the filler (refused) or in the middle of the encrypted region behind it.
TEST_F(PlatformFrameSplit, EveryRecordIsSteppedOverByItsLength)
{
    // Grouped by how the length is found: fixed at 4 bytes, which unknown tags are expected to
    // take too, fixed at 8, or worked out from the record's own bytes.
    std::vector<Bytes> records;
    for (uint8_t tag : {0x80, 0x81, 0x83, 0x84, 0x85, 0x89, 0x8B, 0x94, 0x96}) {
        records.push_back(record(tag, 4));
    }
    for (uint8_t tag : {0x00, 0x7F, 0x86, 0x97, 0x98, 0x9D, 0xAF, 0xB5, 0xFF}) { // unknown tags
        records.push_back(record(tag, 4));
    }
    for (uint8_t tag : {0x82, 0x88, 0x8A, 0x8C, 0x91, 0x92, 0x93, 0x9A, 0x9B}) {
        records.push_back(record(tag, 8));
    }
    // blob(0x00C1, 0xC1) is 8 + 193 = 201 bytes. With the 8-byte region behind it the area is 209,
    // still within the 255 that its one length byte can tell.
    for (const Bytes& r : {grid(0, 5), grid(1, 1), grid(2, 3), blob(0, 0), blob(5, 5), blob(0x00C1, 0xC1),
                           sized(0xB0, 2), sized(0xB1, 3), sized(0xB2, 7), sized(0xB3, 9), sized(0xB4, 16)}) {
        records.push_back(r);
    }
    const std::string payload(32, 'p');
    const Bytes next = frame(2, "next");
    for (const Bytes& r : records) {
        const Bytes stream = frame(1, payload, r + region(0, 16)) + next;
        const std::vector<std::string> expected = {shown(1, payload, 16), shown(2, "next")};
        EXPECT_EQ(split({stream}, kRoomy), expected) << "tag " << std::hex << int{r[0]} << std::dec << ", "
                                                     << r.size() << " bytes";
    }
}

// What the extension area may hold; a refused frame never stops the next.
TEST_F(PlatformFrameSplit, ExtensionAreaRules)
{
    const std::string payload = "payload-payload-payload-payload-payload-payload-payload-payload-";
    // The region cases depend on this size: a length of 64 covers the payload exactly and 80 runs
    // one block past it.
    ASSERT_EQ(payload.size(), 64u);
    // Kept apart from -1, which stands for no region, and from 0, which is an empty one.
    const int refused = -2;
    // Several refused cases would pass if a length were worked out too loosely. grid(2, 1) needs
    // 40 bytes and the area has 24 + 4 = 28; counting only m gives 8 + 16 = 24, and the 4-byte
    // record then fits exactly. grid(1, 2) does the same for counting only n. A blob declaring
    // 0x0100, read by its low byte alone, takes 8 bytes, and the two records behind it fill the
    // area.
    struct Case {
        const char* name;
        // Offset 0x100 has a zero low byte, and length 0x10010 is 16 in its low 16 bits, so a
        // narrowed read would accept either region. In the sized record of length 1, a step of one
        // byte lands on 0x01, an unknown tag whose 4 bytes end exactly with the area. A step of 0
        // would not move at all.
        Bytes records;
        int expected; // encrypted length, -1 for none, refused
    } cases[] = {
        {"no records", {}, -1},
        {"region of one block", region(0, 16), 16},
        {"region of the whole payload", region(0, 64), 64},
        {"empty region", region(0, 0), 0},
        {"region behind records", record(0x83, 4) + sized(0xB2, 5) + grid(1, 1) + region(0, 48), 48},
        {"region at offset 16", region(16, 16), refused},
        {"region at offset 256", region(0x100, 16), refused},
        {"region not in whole blocks", region(0, 24), refused},
        {"region shorter than a block", region(0, 8), refused},
        {"region past the payload", region(0, 80), refused},
        {"region length beyond 16 bits", region(0, 0x10010), refused},
        {"region cut short", slice(region(0, 16), 0, 6), refused},
        {"grid of 2 x 1 past the area", slice(grid(2, 1), 0, 24) + record(0x80, 4), refused},
        {"grid of 1 x 2 past the area", slice(grid(1, 2), 0, 24) + record(0x80, 4), refused},
        {"grid head cut short", Bytes{0x99, 0, 0, kFill}, refused},
        {"data record head cut short", Bytes{0x9C, kFill, kFill, kFill}, refused},
        {"data record past the area", blob(0x0100, 0) + record(0x80, 4) + record(0x80, 4), refused},
        {"sized record of length 0", Bytes{0xB1, 0, 0x80, 0}, refused},
        {"sized record of length 1", Bytes{0xB1, 1, 0x80, 0x80, 0x80}, refused},
        {"sized record with no length byte", Bytes{0xB3}, refused},
        {"sized record past the area", slice(sized(0xB2, 9), 0, 8), refused},
        {"sized record filling the largest area", sized(0xB0, 255), -1},
        {"8-byte record cut short", Bytes{0x82, kFill, kFill, kFill}, refused},
        {"4-byte record cut short", Bytes{0x80, kFill}, refused},
        {"bytes left behind the last record", record(0x80, 4) + Bytes{0x81}, refused},
    };
    const Bytes next = frame(2, "next");
    for (const Case& c : cases) {
        const std::vector<std::string> expected = {c.expected == refused ? "refused" : shown(1, payload, c.expected),
                                                   shown(2, "next")};
        EXPECT_EQ(split({frame(1, payload, c.records) + next}, kRoomy), expected) << c.name;
    }
}

TEST_F(PlatformFrameSplit, InputThatDoesNotFitIsNotTaken)
{
    const Bytes first = frame(1, std::string(48, 'a'));  // 80 bytes
    const Bytes second = frame(2, std::string(28, 'b')); // 60 bytes
    const Bytes whole = frame(3, std::string(68, 'c'));  // as long as the buffer
    Parser parser(FrameSplit_Create(100));
    ASSERT_TRUE(parser);
    std::vector<std::string> seen;
    const auto feed = [&](const Bytes& bytes) {
        return FrameSplit_Input(parser.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    };

    // No frame is complete yet, so the drain has to leave all 70 bytes in place.
    ASSERT_EQ(feed(slice(first, 0, 70)), 0);
    drain(parser.get(), &seen);
    // 70 + 31 = 101 is one byte too many. The input must be refused as a whole: a single 'x' taken
    // would spoil the first frame when its last 10 bytes follow.
    EXPECT_EQ(feed(Bytes(31, 'x')), -1);
    EXPECT_EQ(FrameSplit_LastError(parser.get()), FRAMESPLIT_ERR_BUFFER_FULL);
    // Fills the buffer to the last byte.
    ASSERT_EQ(feed(slice(first, 70, 80) + slice(second, 0, 20)), 0);
    // Takes out the 80 bytes of the first frame and leaves the 20 of the second at offsets 80 to
    // 99.
    drain(parser.get(), &seen);
    // The 20 bytes kept lie at the end of the buffer; the rest fits only once they move to the front.
    ASSERT_EQ(feed(slice(second, 20, 60)), 0);
    drain(parser.get(), &seen);
    // 24 + 68 + 8 = 100 bytes need the entire buffer, so the space of the second frame must have
    // been given back.
    ASSERT_EQ(feed(whole), 0);
    drain(parser.get(), &seen);
    EXPECT_EQ(seen, (std::vector<std::string>{shown(1, std::string(48, 'a')), shown(2, std::string(28, 'b')),
                                              shown(3, std::string(68, 'c'))}));
}

TEST_F(PlatformFrameSplit, FrameLongerThanTheBufferIsPassedOver)
{
    const Bytes tooLong = frame(1, std::string(33, 'x')); // one byte more than the buffer
    const Bytes next = frame(2, "next");
    // The first 64 bytes fill the buffer. Unless the splitter gives them up once it has read the
    // length 65, the second input of 1 + 36 = 37 bytes finds no room and the check in split()
    // fails.
    EXPECT_EQ(split({slice(tooLong, 0, 64), slice(tooLong, 64, tooLong.size()) + next}, 64),
              std::vector<std::string>{shown(2, "next")});
}

TEST_F(PlatformFrameSplit, BufferSizes)
{
    // Both limits belong to the allowed range; one below, one above and the two ends of uint32_t
    // must give null.
    struct Case {
        uint32_t size;
        bool made;
    } cases[] = {{0, false},
                 {kFrameSplitMinBuffer - 1, false},
                 {kFrameSplitMinBuffer, true},
                 {kFrameSplitMaxBuffer, true},
                 {kFrameSplitMaxBuffer + 1, false},
                 {UINT32_MAX, false}};
    for (const Case& c : cases) {
        Parser parser(FrameSplit_Create(c.size));
        EXPECT_EQ(parser != nullptr, c.made) << c.size;
    }
}

TEST_F(PlatformFrameSplit, LastErrorFollowsEachCall)
{
    const Bytes good = frame(1, "good");
    // Well framed, but a region of 16 bytes at offset 8 does not fit a payload of 3, so the frame
    // is refused and not passed over.
    const Bytes bad = frame(2, "bad", region(8, 16));
    Parser parser(FrameSplit_Create(128));
    ASSERT_TRUE(parser);
    FrameSplitHandle h = parser.get();
    FrameSplitInfo info;
    // The steps share one parser and depend on their order. The failed calls must leave the 10
    // buffered bytes alone, so that 26 more complete the good frame; with the 43 of the bad one
    // the buffer then holds 79 of its 128 bytes.
    struct Step {
        const char* name;
        std::function<int()> call;
        int result;
        int error;
    } steps[] = {
        {"nothing fed", [&] { return FrameSplit_NextFrame(h, &info); }, -1, FRAMESPLIT_ERR_NEED_DATA},
        {"input too long", [&] { return FrameSplit_Input(h, Bytes(129).data(), 129); }, -1, FRAMESPLIT_ERR_BUFFER_FULL},
        {"part of a frame", [&] { return FrameSplit_Input(h, good.data(), 10); }, 0, FRAMESPLIT_OK},
        {"null data", [&] { return FrameSplit_Input(h, nullptr, 4); }, -1, FRAMESPLIT_ERR_ARGUMENT},
        {"null info", [&] { return FrameSplit_NextFrame(h, nullptr); }, -1, FRAMESPLIT_ERR_ARGUMENT},
        {"frame incomplete", [&] { return FrameSplit_NextFrame(h, &info); }, -1, FRAMESPLIT_ERR_NEED_DATA},
        {"rest and a bad frame",
         [&] {
             const Bytes rest = slice(good, 10, good.size()) + bad;
             return FrameSplit_Input(h, rest.data(), static_cast<uint32_t>(rest.size()));
         },
         0, FRAMESPLIT_OK},
        {"good frame", [&] { return FrameSplit_NextFrame(h, &info); }, 0, FRAMESPLIT_OK},
        {"bad frame", [&] { return FrameSplit_NextFrame(h, &info); }, -1, FRAMESPLIT_ERR_BAD_FRAME},
        {"all taken", [&] { return FrameSplit_NextFrame(h, &info); }, -1, FRAMESPLIT_ERR_NEED_DATA},
        {"empty input", [&] { return FrameSplit_Input(h, good.data(), 0); }, 0, FRAMESPLIT_OK},
    };
    for (const Step& s : steps) {
        // The call has to run before the error is read, since the error belongs to the latest call
        // on the handle.
        EXPECT_EQ(s.call(), s.result) << s.name;
        EXPECT_EQ(FrameSplit_LastError(h), s.error) << s.name;
    }
}

// A record is found by its tag behind records of every length, and only in
// the frame's own extension area.
TEST_F(PlatformFrameSplit, FindRecordByTag)
{
    const Bytes codec = Bytes{0x81, 0, 12, 25};
    // In the second case the codec record stands behind 8 + 40 + 5 = 53 bytes. The third holds two
    // records with the tag, and the first of them must be found.
    const struct {
        Bytes records;
        int at; // offset of the codec record in the area, -1: none
    } cases[] = {
        {codec, 0},
        {record(0x82, 8) + grid(1, 2) + sized(0xB1, 5) + codec, 8 + 40 + 5},
        {region(0, 16) + codec + record(0x81, 4), 8},
        {record(0x82, 8), -1},
        {{}, -1},
    };
    for (const auto& c : cases) {
        // The payload holds the tag too: the search never reaches it.
        const Bytes stream = frame(1, std::string(32, '\x81'), c.records);
        Parser parser(FrameSplit_Create(kRoomy));
        ASSERT_TRUE(parser);
        ASSERT_EQ(FrameSplit_Input(parser.get(), stream.data(), static_cast<uint32_t>(stream.size())), 0);
        FrameSplitInfo info;
        ASSERT_EQ(FrameSplit_NextFrame(parser.get(), &info), 0);
        uint32_t length = 0;
        const uint8_t* found = FrameSplit_FindRecord(&info, 0x81, &length);
        if (c.at < 0) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found - (info.frame + 24), c.at);
        EXPECT_EQ(length, 4u);
        // Tells the codec record from the other one with tag 0x81, whose remaining bytes are
        // filler.
        EXPECT_EQ(Bytes(found, found + 4), codec);
    }
    EXPECT_EQ(FrameSplit_FindRecord(nullptr, 0x81, nullptr), nullptr);
}

TEST_F(PlatformFrameSplit, NullHandle)
{
    const Bytes good = frame(1, "good");
    EXPECT_EQ(FrameSplit_Input(nullptr, good.data(), static_cast<uint32_t>(good.size())), -1);
    FrameSplitInfo info;
    // Even without a parser the info must come back zeroed, and the pattern shows that the call
    // wrote it.
    std::memset(&info, 0xA5, sizeof info);
    EXPECT_EQ(FrameSplit_NextFrame(nullptr, &info), -1);
    EXPECT_TRUE(cleared(info));
    // With no parser to keep an error, a null handle itself is answered as an argument error.
    EXPECT_EQ(FrameSplit_LastError(nullptr), FRAMESPLIT_ERR_ARGUMENT);
    FrameSplit_Close(nullptr);
}

// Runs outside the fixture, which keeps the library started.
TEST(PlatformFrameSplitStartup, CreateOnlyWhileStarted)
{
    // 64 is a size that works once the library is started, as seen below, so null here comes from
    // the missing start alone.
    Parser before(FrameSplit_Create(64));
    EXPECT_FALSE(before);

    ASSERT_EQ(FrameSplit_Startup(), 0);
    // Starts are counted: after two of them, Create still works behind one cleanup and fails
    // behind the second.
    ASSERT_EQ(FrameSplit_Startup(), 0);
    FrameSplit_Cleanup();
    Parser oneStartLeft(FrameSplit_Create(64));
    EXPECT_TRUE(oneStartLeft);
    FrameSplit_Cleanup();
    Parser afterCleanup(FrameSplit_Create(64));
    EXPECT_FALSE(afterCleanup);

    // A cleanup too many does not swallow the next start.
    FrameSplit_Cleanup();
    // Had the extra cleanup taken the count to -1, this start would only bring it back to 0 and
    // the parser below could not be made.
    ASSERT_EQ(FrameSplit_Startup(), 0);
    Parser restarted(FrameSplit_Create(64));
    EXPECT_TRUE(restarted);
    // oneStartLeft and restarted are still open here; they are closed as the test returns, after
    // the last cleanup.
    FrameSplit_Cleanup();
}

} // namespace
