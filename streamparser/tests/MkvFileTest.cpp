// Matroska files: the EBML reader over hand-made bytes, and file handles
// over files ffmpeg and mkvmerge write (laced audio, a cluster larger than
// one read piece, a segment and clusters of unknown size), with mkvinfo's
// block list, ffprobe's packets and ffmpeg's own frame bytes as the oracle.
// Frames are read back while indexing still runs.
#include "streamparser/files/MKVFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/files/Ebml.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Bytes = std::vector<uint8_t>;

// --- The EBML reader -------------------------------------------------------

TEST(EbmlReaderTest, VariableLengthIntegers)
{
    struct Case {
        Bytes bytes;
        int length;
        uint64_t value;
        int64_t signedValue;
    };
    // The first byte's leading 1 bit gives the length and is stripped from the value; the signed
    // form then takes off a bias of 2^(7n-1)-1 for n bytes. So 0x5F 0xFF is two bytes, 0x5FFF
    // without 0x4000 is 0x1FFF, or 8191, and less the bias of 8191 gives 0. A first byte of 0 has
    // no marker, which is answered with length 0.
    const Case cases[] = {
        { { 0x81 }, 1, 1, 1 - 63 },
        { { 0xBF }, 1, 0x3F, 0 },
        { { 0x80 }, 1, 0, -63 },
        { { 0x5F, 0xFF }, 2, 0x1FFF, 0 },
        { { 0x18, 0, 0, 0 }, 4, 0x08000000, 1 },
        { { 0x10, 0, 0, 0 }, 4, 0, -134217727 },
        { { 0x01, 0, 0, 0, 0, 0, 0, 0x02 }, 8, 2, 2 - ((int64_t(1) << 55) - 1) },
        { { 0x00, 0x81 }, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        // Starting from 99 makes the last row prove something: on a first byte of 0 both readers
        // must still write 0 to their output, not leave it as it was.
        uint64_t value = 99;
        int64_t signedValue = 99;
        EXPECT_EQ(c.length, ReadEbmlVint(c.bytes.data(), &value));
        EXPECT_EQ(c.value, value);
        EXPECT_EQ(c.length, ReadEbmlSignedVint(c.bytes.data(), &signedValue));
        EXPECT_EQ(c.signedValue, signedValue);
    }
    // An ID keeps its marker bits, unlike a size: read as a plain integer, the same two bytes
    // would give 0x0282.
    const uint8_t docType[] = { 0x42, 0x82 };
    EXPECT_EQ(0x4282u, ReadEbmlId(docType));
}

TEST(EbmlReaderTest, ElementHeadersStayInsideTheBytes)
{
    struct Case {
        Bytes bytes;
        bool read;
        uint32_t headerLength;
        uint64_t size;
        bool unknown;
    };
    // A header needs its ID and whole size field inside the bytes, but not its payload: 0xA3 0x84
    // is read although none of the 4 payload bytes follow. A size with its value bits all 1 means
    // unknown, at whatever field length, so 0x7F 0xFF is unknown while 0x7F 0xFE is an ordinary
    // 0x3FFE. A cut ID, a cut size field and a zero byte in place of either are refused.
    const Case cases[] = {
        { { 0xA3, 0x84 }, true, 2, 4, false },
        { { 0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }, true, 12, 0xFFFFFFFFFFFFFFull,
            true },
        { { 0x1F, 0x43, 0xB6, 0x75, 0x7F, 0xFF }, true, 6, 0x3FFF, true },
        { { 0x1F, 0x43, 0xB6, 0x75, 0x7F, 0xFE }, true, 6, 0x3FFE, false },
        { { 0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF }, false, 0, 0, false },
        { { 0x1F, 0x43 }, false, 0, 0, false },
        { { 0x00, 0x81 }, false, 0, 0, false },
        { { 0xA3, 0x00 }, false, 0, 0, false },
    };
    for (const Case& c : cases) {
        EBML_ELEMENT element {};
        ASSERT_EQ(c.read, ReadEbmlElement(c.bytes.data(), c.bytes.size(), &element));
        // For refused input just the answer is checked; the rows say nothing about what the
        // element then holds.
        if (c.read) {
            EXPECT_EQ(c.headerLength, element.header_length);
            EXPECT_EQ(c.size, element.size);
            EXPECT_EQ(c.unknown, element.unknown_size);
        }
    }
}

// An element with a one-byte ID and a size field of the smallest length.
Bytes element(std::initializer_list<uint8_t> id, const Bytes& payload)
{
    // The ID is copied with its marker bits as the caller wrote it, so a two-byte ID such as 0x42
    // 0x82 works the same way.
    Bytes out(id);
    // 127 bytes can't use the short form: 0x80 | 0x7F is 0xFF, which reads as unknown size. From
    // there on two bytes are used, so 300 becomes 0x41 0x2C. Payloads must stay below 0x3FFF
    // bytes, where the two-byte form runs into the same pattern.
    if (payload.size() < 0x7F) {
        out.push_back(static_cast<uint8_t>(0x80 | payload.size()));
    } else {
        out.push_back(static_cast<uint8_t>(0x40 | payload.size() >> 8));
        out.push_back(static_cast<uint8_t>(payload.size()));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A block payload of track 1 with the flags, lacing header and body.
Bytes block(uint8_t flags, const Bytes& lacing, size_t total)
{
    // The track number as a one-byte integer, two bytes of relative timecode, then the flags: 4
    // bytes before the lacing data.
    Bytes out = { 0x81, 0x00, 0x00, flags };
    out.insert(out.end(), lacing.begin(), lacing.end());
    // The total counts the 4 header bytes and the lacing data too, so the frames share total - 4 -
    // lacing.size() bytes. A total below that sum would cut the header itself.
    out.resize(total, 0x55);
    return out;
}

TEST(EbmlReaderTest, BlockLacing)
{
    struct Frame {
        uint32_t length;
        uint64_t offset;
    };
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<Frame> frames;
    };
    // The base handed to the parser. It is not 0, so frame offsets that forget to add it fail the
    // comparison.
    const uint64_t o = 40;
    // The lacing data starts with the frame count less one, and the last frame's size is what
    // remains. For xiph, 2 means three frames: 255 + 10 = 265, then 20, then 300 - 8 - 285 = 7.
    // Fixed lacing splits 405 - 5 = 400 bytes into four. In the first row past the end, the 0x55
    // filler closes the run of 255s, giving 255 + 255 + 85 = 595 in a block of 300. Such blocks
    // yield no frames at all, not even the ones that would fit.
    const Case cases[] = {
        { "none", block(0x80, {}, 100), { { 96, o + 4 } } },
        { "xiph", block(0x02, { 2, 255, 10, 20 }, 300), { { 265, o + 8 }, { 20, o + 273 }, { 7, o + 293 } } },
        { "fixed", block(0x04, { 3 }, 405), { { 100, o + 5 }, { 100, o + 105 }, { 100, o + 205 }, { 100, o + 305 } } },
        // 500, 500 + 0 (0x5F 0xFF), 500 + 3 (0xC2), the rest 78.
        { "ebml", block(0x06, { 3, 0x41, 0xF4, 0x5F, 0xFF, 0xC2 }, 1591),
            { { 500, o + 10 }, { 500, o + 510 }, { 503, o + 1010 }, { 78, o + 1513 } } },
        { "xiph sizes past the end", block(0x02, { 1, 255, 255 }, 300), {} },
        { "ebml size past the end", block(0x06, { 1, 0x42, 0x00 }, 100), {} },
        { "lace count missing", block(0x02, {}, 4), {} },
        { "header cut", Bytes { 0x81, 0x00 }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMKVCluster cluster;
        cluster.ParseSimpleBlock(c.payload.data(), c.payload.size(), o);
        // This one must be fatal, because the loop below indexes the parsed blocks by the expected
        // count.
        ASSERT_EQ(c.frames.size(), cluster.blocks().size());
        for (size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(1, cluster.blocks()[i].track_number);
            EXPECT_EQ(c.frames[i].length, cluster.blocks()[i].frame_length) << i;
            EXPECT_EQ(c.frames[i].offset, cluster.blocks()[i].frame_offset) << i;
        }
    }
}

// The same payload is parsed whole and in two pieces, and must give the same frame offsets both
// ways. One cluster object serves the whole test, so the block counts also show that a new Parse
// starts its list afresh.
TEST(EbmlReaderTest, ClusterPiecesAndUnknownSize)
{
    const Bytes simple = element({ 0xA3 }, block(0x80, {}, 20));
    // The Block is preceded by a 3-byte duration element inside the group, so the parser has to
    // step over a sibling to reach it.
    const Bytes group = element({ 0xA0 }, concat({ element({ 0x9B }, { 1 }), element({ 0xA1 }, block(0x00, {}, 30)) }));
    const Bytes payload = concat({ element({ 0xE7 }, { 0 }), simple, group, simple });
    CMKVCluster cluster;

    // Whole: three frames; the Block inside the group read as a SimpleBlock.
    EXPECT_EQ(payload.size(), cluster.Parse(payload.data(), payload.size()));
    // The payload is 3 + 22 + 37 + 22 = 84 bytes: the timecode, a simple block, the group and a
    // simple block again.
    ASSERT_EQ(3u, cluster.blocks().size());
    // Offsets are counted from the start of the cluster's payload: 3 bytes of timecode, 2 of
    // element header and 4 of block header put the first frame at 9.
    EXPECT_EQ(3u + 2 + 4, cluster.blocks()[0].frame_offset);
    EXPECT_EQ(26u, cluster.blocks()[1].frame_length);
    // 3 + 22 + 2 + 3 + 2 + 4 = 36, through the headers of the group, its duration and the Block.
    EXPECT_EQ(3u + simple.size() + 2 + 3 + 2 + 4, cluster.blocks()[1].frame_offset);

    // Cut inside the group: the walk stops before it, the next piece goes
    // on from there with its offsets.
    const uint64_t groupAt = 3 + simple.size();
    // 30 bytes are given and 25 are answered: the group's header is there but its payload is cut,
    // so nothing of it counts as used. The caller has to offer those 5 bytes again.
    EXPECT_EQ(groupAt, cluster.Parse(payload.data(), groupAt + 5));
    ASSERT_EQ(1u, cluster.blocks().size());
    // The answer counts from the start of this piece, 84 - 25 = 59, while the third argument moves
    // the frame offsets back to the start of the cluster.
    EXPECT_EQ(payload.size() - groupAt, cluster.Parse(payload.data() + groupAt, payload.size() - groupAt, groupAt));
    ASSERT_EQ(2u, cluster.blocks().size());
    // 25 + 2 + 3 + 2 + 4 = 36, the offset the whole parse gave for the same frame.
    EXPECT_EQ(groupAt + 2 + 3 + 2 + 4, cluster.blocks()[0].frame_offset);

    // Of unknown size, the next Cluster ID ends it.
    const Bytes next = { 0x1F, 0x43, 0xB6, 0x75, 0x81, 0x00 };
    const Bytes open = concat({ simple, next, simple });
    // The walk stops in front of the next Cluster's ID and answers 22, so the caller can go on
    // from that header. The simple block behind it belongs to the other cluster and must not be
    // counted.
    EXPECT_EQ(simple.size(), cluster.Parse(open.data(), open.size(), 0, true));
    EXPECT_TRUE(cluster.ended());
    EXPECT_EQ(1u, cluster.blocks().size());
    // An unknown-size child takes the rest of its parent.
    const Bytes openGroup = concat({ Bytes { 0xA0, 0xFF }, element({ 0xA1 }, block(0, {}, 10)) });
    // 0xFF as a size is the one-byte unknown form. The group then runs to the end of the 14 bytes,
    // and its Block is still found.
    EXPECT_EQ(openGroup.size(), cluster.Parse(openGroup.data(), openGroup.size()));
    EXPECT_EQ(1u, cluster.blocks().size());
}

Bytes text(const char* s, size_t pad = 0)
{
    // The terminating zero is not copied; zeros come from the padding alone, as writers may pad a
    // string element.
    Bytes out(s, s + strlen(s));
    out.resize(out.size() + pad, 0);
    return out;
}

Bytes bigEndianFloat(float value)
{
    // Copying the bits and shifting them out gives big-endian bytes whatever the byte order of the
    // host.
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return { static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
        static_cast<uint8_t>(bits) };
}

Bytes bigEndianDouble(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, 8);
    Bytes out;
    // From the highest byte down. The 8-byte payload is what tells the parser this is a double and
    // not a 4-byte float.
    for (int i = 7; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(bits >> (i * 8)));
    }
    return out;
}

TEST(EbmlReaderTest, TrackEntries)
{
    struct Case {
        const char* name;
        Bytes children;
        uint8_t type;
        uint8_t encode;
        double rate;
        int32_t channels;
    };
    // A codec ID alone leaves the track type at 0; the type comes from the video (0xE0) or audio
    // (0xE1) element or from TrackType. The audio element also brings the defaults of 8000 Hz and
    // one channel, which stand when its children are absent or the rate is refused, as with
    // 192000. TrackType 2 without an audio element leaves rate and channels at 0. Zero padding
    // behind a codec ID must not spoil the match.
    const Case cases[] = {
        { "avc", concat({ element({ 0x86 }, text("V_MPEG4/ISO/AVC")), element({ 0xE0 }, {}) }), 1, 4, 0, 0 },
        { "avc padded", element({ 0x86 }, text("V_MPEG4/ISO/AVC", 3)), 0, 4, 0, 0 },
        { "asp", element({ 0x86 }, text("V_MPEG4/ISO/ASP")), 0, 1, 0, 0 },
        { "aac with more", concat({ element({ 0x86 }, text("A_AAC/MPEG4/LC")), element({ 0xE1 }, {}) }), 2, 26, 8000,
            1 },
        { "acm", element({ 0x86 }, text("A_MS/ACM")), 0, 14, 0, 0 },
        { "mp3", element({ 0x86 }, text("A_MPEG/L3")), 0, 33, 0, 0 },
        { "pcm", element({ 0x86 }, text("A_PCM/INT/LIT")), 0, 7, 0, 0 },
        { "unknown codec", element({ 0x86 }, text("V_VP9")), 0, 0, 0, 0 },
        { "float rate",
            element({ 0xE1 }, concat({ element({ 0xB5 }, bigEndianFloat(48000)), element({ 0x9F }, { 2 }) })), 2, 0,
            48000, 2 },
        { "rate too high", element({ 0xE1 }, element({ 0xB5 }, bigEndianDouble(192000))), 2, 0, 8000, 1 },
        { "type by TrackType", element({ 0x83 }, { 2 }), 2, 0, 0, 0 },
        { "video element wins", concat({ element({ 0x83 }, { 2 }), element({ 0xE0 }, {}) }), 1, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Track number 3 goes in front of the row's own children, so the lookup below has a number
        // to find that is not simply the first.
        const Bytes entry = element({ 0xAE }, concat({ element({ 0xD7 }, { 3 }), c.children }));
        Bytes tracks = { 0x16, 0x54, 0xAE, 0x6B };
        // The helper is used here for its size field: the 0x00 ID is a placeholder, dropped by
        // begin() + 1 when the rest is put behind the four-byte Tracks ID.
        const Bytes sized = element({ 0x00 }, entry);
        tracks.insert(tracks.end(), sized.begin() + 1, sized.end());
        CMKVTrackObject object;
        ASSERT_EQ(0, object.ParseTracks(tracks.data(), tracks.size()));
        const MKV_TRACK_INFO track = object.GetTrack(3);
        EXPECT_EQ(3, track.track_number);
        EXPECT_EQ(c.type, track.track_type);
        EXPECT_EQ(c.encode, track.encode_type);
        EXPECT_EQ(c.rate, track.sample_rate);
        EXPECT_EQ(c.channels, track.channels);
        // Asking for a number the file doesn't have answers an entry with encode type 0, not an
        // error.
        EXPECT_EQ(0, object.GetTrack(4).encode_type);
    }
    CMKVTrackObject object;
    // The ID of the segment's Info element with an empty payload: a well-formed header that is not
    // Tracks is refused and leaves no entries behind.
    const uint8_t notTracks[] = { 0x15, 0x49, 0xA9, 0x66, 0x80 };
    EXPECT_EQ(3, object.ParseTracks(notTracks, sizeof(notTracks)));
    EXPECT_TRUE(object.tracks().empty());

    CMKVEbmlHeader header;
    // The name has 12 characters and the comparison covers the first 10, so an overlong DocType
    // must still keep its beginning.
    const Bytes docType = element({ 0x42, 0x82 }, text("matroskaXYZW"));
    header.Parse(docType.data(), docType.size());
    EXPECT_EQ(0, memcmp(header.m_docType, "matroskaXY", 10));
}

// --- Files -------------------------------------------------------------------

std::string shell(const std::string& command) { return Orvik::Test::commandOutput(command + " 2>/dev/null"); }

// One frame, not one block: a laced block gives several of these with the same track. The position
// is counted from the start of the file, as the index entries count it.
struct BlockFrame {
    int track;
    int64_t position;
    uint32_t size;
};

// Every frame of every block, in file order, as mkvinfo lists it.
std::vector<BlockFrame> mkvinfoFrames(const std::string& path)
{
    std::vector<BlockFrame> frames;
    std::istringstream lines(shell("mkvinfo -v -v -P '" + path + "'"));
    const std::regex blockLine("(Simple block|Block):.*track number (\\d+)");
    // Two wordings of the same line are accepted, with size and position in opposite order: groups
    // 1 and 2 hold size then position, groups 3 and 4 position then size.
    const std::regex frameLine("Frame (?:with size (\\d+) at (\\d+)|at (\\d+) size (\\d+))");
    // Kept across lines, because a block's line comes before its frames' lines and a laced block
    // has several of them.
    int track = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, blockLine)) {
            track = std::stoi(m[2]);
        } else if (std::regex_search(line, m, frameLine)) {
            if (m[1].matched) {
                frames.push_back({ track, std::stoll(m[2]), static_cast<uint32_t>(std::stoul(m[1])) });
            } else {
                frames.push_back({ track, std::stoll(m[3]), static_cast<uint32_t>(std::stoul(m[4])) });
            }
        }
    }
    return frames;
}

// ffprobe's packets per stream: their key flags in order.
std::map<int, std::string> probedKeyFlags(const std::string& path)
{
    std::map<int, std::string> keys;
    std::istringstream lines(
        shell("ffprobe -v error -show_entries packet=stream_index,flags -of csv=p=0 '" + path + "'"));
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma != std::string::npos && comma + 1 < line.size()) {
            // The first flag character is K for a key packet, so a row "0,K__" adds one K to
            // stream 0. The string's length is thus the packet count, and one comparison checks
            // both counts and flags.
            keys[std::stoi(line.substr(0, comma))] += line[comma + 1] == 'K' ? 'K' : '_';
        }
    }
    return keys;
}

// ffmpeg's frames of one stream, copied through the bitstream filters
// given, cut at the packet sizes its framecrc reports.
std::vector<Bytes> ffmpegFrames(const std::string& path, const std::string& stream, const std::string& options,
    const std::string& format, const Orvik::Test::CTempDir& dir)
{
    const std::string out = dir.path("frames." + format);
    const std::string input = "ffmpeg -v error -y -i '" + path + "' -map 0:" + stream + " -c copy " + options;
    // ffmpeg runs twice with the same input and filters, once for the raw bytes and once for the
    // packet sizes. The options must be the same in both runs, or the sizes would cut the bytes in
    // the wrong places.
    shell(input + " -f " + format + " '" + out + "'");
    const std::string raw = Orvik::Test::readFile(out);
    std::vector<Bytes> frames;
    size_t at = 0;
    for (const auto& row : Orvik::Test::frameMd5Rows(shell(input + " -f framecrc -"))) {
        // Column 4 of a framecrc row is the packet size; shorter rows carry no packet.
        if (row.size() < 5) {
            continue;
        }
        size_t size = std::stoul(row[4]);
        // The ADTS writer puts a 7-byte header in front of each packet, which the framecrc size
        // doesn't count: a packet of 200 bytes takes 207 in the file.
        if (format == "adts") {
            size += 7;
        }
        // If the raw bytes run out, the list ends early, and the caller's comparison of counts
        // reports it.
        if (at + size > raw.size()) {
            break;
        }
        frames.emplace_back(
            raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return frames;
}

// The NAL units of an Annex B frame, whatever the length of their start
// codes.
std::vector<Bytes> nalUnits(const Bytes& frame)
{
    // Start codes are searched in their 3-byte form. In 00 00 00 01 67 42 00 00 00 01 68 the first
    // is found at 1 and the next at 7; the zero at 6, which belongs to the longer start code, is
    // then trimmed, leaving 67 42 and 68.
    std::vector<Bytes> units;
    size_t i = 0;
    auto startCodeAt = [&](size_t at) {
        return at + 3 <= frame.size() && frame[at] == 0 && frame[at + 1] == 0 && frame[at + 2] == 1;
    };
    while (i < frame.size() && !startCodeAt(i)) {
        ++i;
    }
    while (i < frame.size()) {
        // On entry to this loop the position is on a start code, both after the skip above and
        // after the scan below.
        i += 3;
        const size_t start = i;
        while (i < frame.size() && !startCodeAt(i)) {
            ++i;
        }
        size_t end = i;
        // A NAL unit ends in a nonzero byte, so trailing zeros are padding or the front of a
        // 4-byte start code, not content.
        while (end > start && frame[end - 1] == 0) {
            --end;
        }
        units.emplace_back(
            frame.begin() + static_cast<std::ptrdiff_t>(start), frame.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

// Handed to the parser as the user pointer and filled by the two callbacks, so it must outlive the
// indexing. The entries are filled afterwards by indexFile.
struct Indexed {
    std::vector<SP_INDEX_ENTRY> entries;
    // The bytes each entry pointed at while its callback ran.
    std::vector<Bytes> handedOut;
    SP_FILE_INFO info {};
    int infoCalls = 0;
    SP_HANDLE handle = 0;
    // Atomic because the reading thread and the waiting test poll it while a callback sets it.
    std::atomic<bool> ended { false };
};

// A call with neither frame nor index marks the end of indexing and carries no data.
int32_t onIndexed(void*, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t, void* user)
{
    Indexed* indexed = static_cast<Indexed*>(user);
    if (frame == nullptr && index == nullptr) {
        indexed->ended = true;
    } else if (frame != nullptr) {
        // A frame without bytes still adds an empty item, so handedOut stays in step with the
        // entries and can be compared by position.
        indexed->handedOut.push_back(
            frame->frame != nullptr ? Bytes(frame->frame, frame->frame + frame->frame_length) : Bytes());
    }
    return 0;
}

int32_t onFileInfo(void*, SP_FILE_INFO* info, void* user)
{
    Indexed* indexed = static_cast<Indexed*>(user);
    indexed->info = *info;
    ++indexed->infoCalls;
    return 0;
}

// Indexes the file while another thread, started first, reads back the
// newest entries.
void indexFile(const std::string& path, int32_t type, Indexed* out)
{
    // Stays 0 until the open call has returned, so the reading thread makes no calls on a handle
    // that isn't there yet.
    std::atomic<SP_HANDLE> handle { 0 };
    std::thread reader([&] {
        while (!out->ended) {
            const SP_HANDLE h = handle;
            int32_t count = 0;
            SP_INDEX_ENTRY entry;
            // The newest entry is the one closest to what the indexer is still writing. The read's
            // result is ignored here: the point is to run it alongside the indexing, and the
            // results are checked once that has ended.
            if (h != 0 && SP_GetIndexCount(h, -1, &count) == 0 && count > 0
                && SP_GetIndexEntry(h, count - 1, &entry.index, &entry.frame) == 0) {
                SP_ReadFrameByIndex(h, &entry.index, &entry.frame);
            }
            std::this_thread::yield();
        }
    });
    out->handle = SP_OpenFileEx(type, path.c_str(), onIndexed, onFileInfo, out);
    handle = out->handle;
    // A failed open is treated as an end, or the reading thread would go on looping and the join
    // below would not return.
    if (out->handle == 0) {
        out->ended = true;
    }
    const bool done = Orvik::Test::eventually([&] { return out->ended.load(); }, 120000);
    // The join has to come before the assertions: a failing ASSERT returns from the function, and
    // destroying a thread that is still joinable terminates the process.
    reader.join();
    // A fatal failure leaves this helper but not the test, which is why callers check
    // HasFatalFailure right after the call.
    ASSERT_NE(0, out->handle);
    ASSERT_TRUE(done);
    int32_t count = 0;
    ASSERT_EQ(0, SP_GetIndexCount(out->handle, -1, &count));
    out->entries.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        ASSERT_EQ(0, SP_GetIndexEntry(out->handle, i, &out->entries[i].index, &out->entries[i].frame));
    }
}

Bytes readBack(SP_HANDLE handle, const SP_INDEX_ENTRY& entry, int32_t* result)
{
    // The read fills in the structures it is given, so it works on copies and the stored entry
    // stays as indexed. An empty answer with result 0 means the call succeeded without giving a
    // frame pointer.
    SP_INDEX_INFO index = entry.index;
    SP_FRAME_INFO frame = entry.frame;
    *result = SP_ReadFrameByIndex(handle, &index, &frame);
    if (*result != 0 || frame.frame == nullptr) {
        return {};
    }
    EXPECT_EQ(entry.frame.frame_length, frame.frame_length);
    return Bytes(frame.frame, frame.frame + frame.frame_length);
}

// Marks every Cluster of the file as of unknown size, keeping the length
// of each size field; answers how many were marked.
int openClusters(const std::string& path)
{
    std::string bytes = Orvik::Test::readFile(path);
    std::istringstream lines(shell("mkvinfo -v -P '" + path + "'"));
    const std::regex clusterLine("\\+ Cluster at (\\d+)");
    int marked = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, clusterLine)) {
            // Four bytes on from the Cluster's start, past its ID, stands the size field.
            const size_t at = std::stoul(m[1]) + 4;
            const int length = EbmlFieldLength(static_cast<uint8_t>(bytes[at]));
            // Sets the value bits below the length marker: a two-byte field starting 0x40 becomes
            // 0x7F, while an eight-byte field's 0x01 stays, as 0xFF >> 8 is 0. Since no byte is
            // added or removed, the positions of the frames don't move.
            bytes[at] = static_cast<char>(static_cast<uint8_t>(bytes[at]) | (0xFF >> length));
            for (int i = 1; i < length; ++i) {
                bytes[at + static_cast<size_t>(i)] = static_cast<char>(0xFF);
            }
            ++marked;
        }
    }
    Orvik::Test::writeFile(path, bytes);
    return marked;
}

struct FileCase {
    const char* name;
    // Makes clip.mkv in the folder ($D).
    const char* make;
    // Chooses the bitstream filter for ffmpeg's frames and whether frames are compared by NAL
    // units or byte for byte.
    bool h264;
    // The ffmpeg output format to compare the sound in, or null for a file without a sound stream.
    const char* audioFormat;
    bool openClusters;
    // The file must hold a cluster of at least this many bytes.
    int64_t largestCluster;
};

// Has no output name; the tests append the quoted path.
const char avcAac[]
    = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
      "-t 4 -c:v libx264 -g 25 -c:a aac -ac 2";

// The second case goes through mkvmerge to get laced audio. The large cluster comes from lossless
// 1280x720 pictures with both cluster limits raised. Writing to a pipe keeps ffmpeg from seeking
// back to fill in the segment's size, and openClusters then does the same to the clusters. Video
// is the first input throughout, so it becomes track 1.
const FileCase fileCases[] = {
    { "ffmpeg",
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t 4 -c:v libx264 -g 25 -c:a aac -ac 2 $D/clip.mkv",
        true, "adts", false, 0 },
    { "mkvmerge laced",
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
        "-t 4 -c:v libx264 -g 25 -bf 2 -c:a aac -ac 1 $D/in.mkv && mkvmerge -q -o $D/clip.mkv $D/in.mkv",
        true, "adts", false, 0 },
    { "large cluster",
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 4 -c:v libx264 -preset ultrafast -qp 0 "
        "-g 100 -cluster_size_limit 50000000 -cluster_time_limit 100000 $D/clip.mkv",
        true, nullptr, false, 3 * 0x100000 },
    { "unknown sizes",
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 "
        "-t 3 -c:v libx264 -g 25 -c:a aac -f matroska pipe: > $D/clip.mkv",
        true, "adts", true, 0 },
    { "mpeg4 alaw",
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=8000 "
        "-t 3 -c:v mpeg4 -g 25 -c:a pcm_alaw $D/clip.mkv",
        false, "alaw", false, 0 },
};

class MkvFileTest : public ::testing::TestWithParam<FileCase> { };

TEST_P(MkvFileTest, IndexAndFramesMatchTheTools)
{
    const FileCase& c = GetParam();
    Orvik::Test::CTempDir dir("mkvfile");
    std::string make = c.make;
    // Each pass replaces one $D, until none is left. The folder's own path must not contain $D, or
    // this would not end.
    for (size_t at; (at = make.find("$D")) != std::string::npos;) {
        make.replace(at, 2, dir.root());
    }
    ASSERT_EQ(0, system(make.c_str())) << make;
    const std::string path = dir.path("clip.mkv");
    if (c.openClusters) {
        // More than one cluster is needed, so that an open one is really ended by the next one's
        // ID and not just by the end of the file.
        ASSERT_GT(openClusters(path), 1);
        ASSERT_NE(std::string::npos, shell("mkvinfo -v -z '" + path + "'").find("size unknown"));
    }
    if (c.largestCluster > 0) {
        const std::string info = shell("mkvinfo -v -P -z '" + path + "'");
        std::smatch m;
        // The search stops at the first cluster listed, so it is that one which has to be large.
        ASSERT_TRUE(std::regex_search(info, m, std::regex("Cluster at \\d+ size (\\d+)")));
        ASSERT_GE(std::stoll(m[1]), c.largestCluster);
    }

    Indexed indexed;
    // Type 0 leaves the format to be found from the file; the stream type checked below shows that
    // it was taken for Matroska.
    indexFile(path, 0, &indexed);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    // The blocks' frames, in file order, at the places mkvinfo names: every
    // one, also x264's first picture, which an SEI leads.
    const std::vector<BlockFrame> blocks = mkvinfoFrames(path);
    ASSERT_FALSE(blocks.empty());
    // Fatal, because the loop reads both lists by the same position.
    ASSERT_EQ(blocks.size(), indexed.entries.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        const SP_FRAME_INFO& f = indexed.entries[i].frame;
        EXPECT_EQ(blocks[i].position, indexed.entries[i].index.frame_offset) << i;
        EXPECT_EQ(blocks[i].track == 1 ? SP_FRAME_VIDEO : SP_FRAME_AUDIO, f.frame_type) << i;
        EXPECT_EQ(SP_STREAM_MKV, f.stream_type);
    }

    // Per stream the packets ffprobe counts, with its key flags.
    std::map<int, std::string> ours;
    int32_t videoSequence = 0;
    // Video frames are numbered from 1 without counting the sound between them. Sound packets are
    // entered as K, as ffprobe flags them. A file without sound gets no item for stream 1 on
    // either side, so the maps can be compared directly.
    for (const SP_INDEX_ENTRY& entry : indexed.entries) {
        if (entry.frame.frame_type == SP_FRAME_VIDEO) {
            ours[0] += entry.frame.frame_sub_type == SP_VIDEO_I ? 'K' : '_';
            EXPECT_EQ(++videoSequence, entry.frame.sequence);
        } else {
            ours[1] += 'K';
        }
    }
    EXPECT_EQ(probedKeyFlags(path), ours);
    EXPECT_EQ(0, SP_GetLastError(indexed.handle));
    ASSERT_EQ(1, indexed.infoCalls);
    EXPECT_EQ(static_cast<int32_t>(indexed.entries.size()), indexed.info.total_frames);
    EXPECT_EQ(videoSequence, indexed.info.video_frames);
    EXPECT_EQ(static_cast<int32_t>(std::count(ours[0].begin(), ours[0].end(), 'K')), indexed.info.key_frames);
    // Whole seconds at the 25 pictures a second the clips are made with: 100 pictures give 4, 75
    // give 3.
    EXPECT_EQ(videoSequence / 25, indexed.info.duration);

    // The bytes read back by index are ffmpeg's frames: H.264 NAL units with
    // the parameter sets in front of IDR slices, ADTS or plain audio.
    const std::vector<Bytes> video = ffmpegFrames(path, "v",
        c.h264 ? "-bsf:v h264_mp4toannexb" : "-bsf:v dump_extra=freq=keyframe", c.h264 ? "h264" : "m4v", dir);
    // For a file without sound this stays empty, and an audio entry in the index would then fail
    // the bounds check below.
    const std::vector<Bytes> audio
        = c.audioFormat != nullptr ? ffmpegFrames(path, "a", "", c.audioFormat, dir) : std::vector<Bytes>();
    // Separate counters, because the index mixes both streams in file order while ffmpeg's frames
    // come one stream at a time.
    size_t v = 0;
    size_t a = 0;
    for (const SP_INDEX_ENTRY& entry : indexed.entries) {
        int32_t result = -1;
        const Bytes bytes = readBack(indexed.handle, entry, &result);
        ASSERT_EQ(0, result);
        // The entry's distance from the start of the list is its position in handedOut: the bytes
        // given during indexing and those read back later must be the same.
        EXPECT_EQ(indexed.handedOut[static_cast<size_t>(&entry - indexed.entries.data())], bytes);
        if (entry.frame.frame_type == SP_FRAME_VIDEO) {
            ASSERT_LT(v, video.size());
            // Start codes may be 3 or 4 bytes long in either output, so H.264 is compared by its
            // NAL units.
            if (c.h264) {
                EXPECT_EQ(nalUnits(video[v]), nalUnits(bytes)) << "video frame " << v;
            } else {
                EXPECT_EQ(video[v], bytes) << "video frame " << v;
            }
            ++v;
        } else {
            ASSERT_LT(a, audio.size());
            EXPECT_EQ(audio[a], bytes) << "audio frame " << a;
            ++a;
        }
    }
    // The checks in the loop catch frames too many; these catch frames missing at the end.
    EXPECT_EQ(video.size(), v);
    EXPECT_EQ(audio.size(), a);
    SP_Close(indexed.handle);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MkvFileTest, ::testing::ValuesIn(fileCases), [](const ::testing::TestParamInfo<FileCase>& info) {
        std::string name = info.param.name;
        // Test names can't hold spaces, so "mpeg4 alaw" becomes mpeg4_alaw. The cast keeps isalnum
        // from being given a negative value.
        for (char& ch : name) {
            ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

// A file cut after indexing: frames now past its end answer an error and
// no bytes, frames still inside read as before.
TEST(MkvFileFaultTest, ShortReadBackAnswersAnError)
{
    Orvik::Test::CTempDir dir("mkvshort");
    const std::string path = dir.path("clip.mkv");
    ASSERT_EQ(0, system((std::string(avcAac) + " '" + path + "'").c_str()));
    Indexed indexed;
    indexFile(path, 0, &indexed);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    ASSERT_GT(indexed.entries.size(), 10u);
    const SP_INDEX_ENTRY& last = indexed.entries.back();
    const SP_INDEX_ENTRY& first = indexed.entries.front();
    int32_t result = -1;
    // Read before the cut, to compare with the same frame read after it.
    const Bytes whole = readBack(indexed.handle, first, &result);
    ASSERT_EQ(0, result);
    // Leaves one byte of the last frame, so the read starts inside the file and comes up short
    // instead of starting past the end.
    ASSERT_EQ(0, truncate(path.c_str(), last.index.frame_offset + 1));

    SP_INDEX_INFO index = last.index;
    SP_FRAME_INFO frame = last.frame;
    // Called directly and not through readBack, because the pointers themselves are checked: a
    // failed read must leave neither set.
    EXPECT_EQ(10, SP_ReadFrameByIndex(indexed.handle, &index, &frame));
    EXPECT_EQ(nullptr, frame.frame);
    EXPECT_EQ(nullptr, frame.body);
    EXPECT_EQ(whole, readBack(indexed.handle, first, &result));
    EXPECT_EQ(0, result);
    SP_Close(indexed.handle);
}

// Files that are no Matroska or break off: the handle indexes what is
// there and ends.
TEST(MkvFileFaultTest, BrokenFilesEndTheIndex)
{
    Orvik::Test::CTempDir dir("mkvbroken");
    const std::string good = dir.path("good.mkv");
    ASSERT_EQ(0, system((std::string(avcAac) + " '" + good + "'").c_str()));
    const std::string bytes = Orvik::Test::readFile(good);
    struct Case {
        const char* name;
        std::string content;
        bool someFrames;
        int32_t result;
    };
    // Leading garbage is skipped if a header follows. A file cut off or with stray bytes behind it
    // keeps the frames found and still reports an error, so callers can't take an error to mean an
    // empty index.
    const Case cases[] = {
        { "no EBML header", std::string(5000, 'x'), false, 8 },
        { "garbage first", std::string(100, 'x') + bytes, true, 0 },
        // The rest of a read that meets a Segment ID before any header is passed over.
        { "a Segment ID before the header", std::string("xx\x18\x53\x80\x67", 6) + bytes, false, 8 },
        { "cut in the middle", bytes.substr(0, bytes.size() / 2), true, 9 },
        { "header only", bytes.substr(0, 60), false, 9 },
        { "trailing bytes", bytes + "tail", true, 9 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path("broken.mkv");
        Orvik::Test::writeFile(path, c.content);
        Indexed indexed;
        indexFile(path, SP_STREAM_MKV, &indexed);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        // Opening gives a handle even for 5000 bytes of x, as indexFile insists on one; the fault
        // shows up here, after indexing has ended.
        EXPECT_EQ(c.result, SP_GetLastError(indexed.handle));
        EXPECT_EQ(c.someFrames, !indexed.entries.empty());
        // Whatever was indexed must read back at its full length, so a frame the cut runs through
        // must not be in the index.
        for (const SP_INDEX_ENTRY& entry : indexed.entries) {
            int32_t result = -1;
            const Bytes frame = readBack(indexed.handle, entry, &result);
            EXPECT_EQ(0, result);
            EXPECT_EQ(static_cast<size_t>(entry.frame.frame_length), frame.size());
        }
        SP_Close(indexed.handle);
    }
}

// Stop during the walk over the clusters: the reader ends after the piece
// it is in instead of indexing the rest of the file, which a handle closed
// while indexing would otherwise wait for.
TEST(MkvFileFaultTest, StopEndsTheClusterWalk)
{
    struct StopAtFirst : IIndexCallBack {
        CMKVFile* reader = nullptr;
        int frames = 0;
        int32_t OnIndex(SP_INDEX_INFO*, SP_FRAME_INFO*) override
        {
            if (frames++ == 0) {
                // Stop is called from inside the reader's own callback, so it must not wait for
                // the walk to end.
                reader->Stop();
            }
            return 0;
        }
        int32_t OnFileInfo(SP_FILE_INFO*) override { return 0; }
    };
    Orvik::Test::CTempDir dir("mkvstop");
    const std::string path = dir.path("clip.mkv");
    ASSERT_EQ(0, system((std::string(avcAac) + " '" + path + "'").c_str()));
    const size_t total = mkvinfoFrames(path).size();
    CSPSmartPtr<IFileManipulate> file = CreateFileManipulate(path.c_str(), IFileManipulate::modeRead);
    CMKVFile reader;
    StopAtFirst callback;
    // Must be set before ParseFile, as the first frame reported uses it.
    callback.reader = &reader;
    reader.ParseFile(&file, &callback);
    EXPECT_GT(callback.frames, 0);
    // Frames of the piece being read may still be reported after Stop, so the limit is half of the
    // file's frames and not exactly one.
    EXPECT_LT(static_cast<size_t>(callback.frames) * 2, total);
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
