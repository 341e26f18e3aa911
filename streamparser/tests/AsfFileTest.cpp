// The ASF file reader through file handles: over files ffmpeg writes, the
// index holds ffprobe's packets per stream with its key flags, and every
// frame read back by its index entry is ffmpeg's "-c copy" packet (MPEG-4
// key frames behind the stream's configuration, as ffmpeg's dump_extra
// gives them). Hand-made files show that damaged header sizes, packet
// fields and short files end indexing instead of stalling it or reading
// past what the file holds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/tests/HikPsMaker.h"

namespace Orvik {
namespace StreamParser {
namespace {

std::string md5Hex(const uint8_t* data, size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < size; ++i) {
        snprintf(byte, sizeof(byte), "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

struct Entry {
    SP_INDEX_INFO index;
    SP_FRAME_INFO frame;
};

// An indexed file handle; indexing has ended once the object is made.
class CIndexedFile {
public:
    explicit CIndexedFile(const std::string& path, int32_t type = SP_STREAM_ASF)
    {
        m_handle = SP_OpenFile(type, path.c_str(), onIndex, this);
        if (m_handle != 0) {
            m_indexed = Orvik::Test::eventually([this] { return m_ended.load(); }, 120000);
        }
    }
    ~CIndexedFile()
    {
        if (m_handle != 0) {
            SP_Close(m_handle);
        }
    }

    SP_HANDLE handle() const { return m_handle; }
    bool indexed() const { return m_indexed; }

    std::vector<Entry> entries(int32_t frameType) const
    {
        int32_t count = 0;
        std::vector<Entry> found;
        if (SP_GetIndexCount(m_handle, -1, &count) != 0) {
            return found;
        }
        for (int32_t i = 0; i < count; ++i) {
            Entry entry;
            if (SP_GetIndexEntry(m_handle, i, &entry.index, &entry.frame) == 0
                && entry.frame.frame_type == frameType) {
                found.push_back(entry);
            }
        }
        return found;
    }

    // The frame and body bytes of each video entry as indexing handed them
    // over.
    std::vector<std::pair<std::string, std::string>> seen() const
    {
        std::lock_guard<std::mutex> guard(m_seenLock);
        return m_seen;
    }

    // The frame's bytes as read back; empty with a nonzero answer.
    std::string readBack(Entry entry, int32_t* answer = nullptr) const
    {
        const int32_t result = SP_ReadFrameByIndex(m_handle, &entry.index, &entry.frame);
        if (answer != nullptr) {
            *answer = result;
        }
        if (result != 0 || entry.frame.frame == nullptr) {
            return std::string();
        }
        return std::string(reinterpret_cast<const char*>(entry.frame.frame), entry.frame.frame_length);
    }

private:
    static int32_t onIndex(void*, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t, void* user)
    {
        CIndexedFile* self = static_cast<CIndexedFile*>(user);
        if (frame == nullptr && index == nullptr) {
            self->m_ended = true;
        } else if (frame != nullptr && frame->frame_type == SP_FRAME_VIDEO) {
            const auto bytes = [](const uint8_t* data, int32_t length) {
                return data != nullptr && length > 0 ? std::string(reinterpret_cast<const char*>(data), length)
                                                     : std::string();
            };
            std::lock_guard<std::mutex> guard(self->m_seenLock);
            self->m_seen.emplace_back(bytes(frame->frame, frame->frame_length), bytes(frame->body, frame->body_length));
        }
        return 0;
    }

    SP_HANDLE m_handle = 0;
    mutable std::mutex m_seenLock;
    std::vector<std::pair<std::string, std::string>> m_seen;
    std::atomic<bool> m_ended { false };
    bool m_indexed = false;
};

// ---------------------------------------------------------------------------
// Files ffmpeg writes.

struct ProbedPacket {
    bool key;
    long long size;
};

std::vector<ProbedPacket> probePackets(const std::string& path, const std::string& stream)
{
    std::istringstream lines(Orvik::Test::commandOutput("ffprobe -v error -select_streams " + stream
        + " -show_entries packet=size,flags -of csv=p=0 '" + path + "'"));
    std::vector<ProbedPacket> packets;
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma != std::string::npos) {
            packets.push_back({ line.find('K', comma) != std::string::npos, atoll(line.c_str()) });
        }
    }
    return packets;
}

// Size and md5 of each packet "-c copy" gives, in order.
std::vector<std::pair<long long, std::string>> copiedPackets(const std::string& path, const std::string& stream,
    const std::string& filter)
{
    std::vector<std::pair<long long, std::string>> packets;
    for (const auto& row : Orvik::Test::frameMd5Rows(Orvik::Test::commandOutput("ffmpeg -v error -i '" + path
             + "' -map 0:" + stream + " -c copy " + filter + " -f framemd5 -"))) {
        if (row.size() >= 6) {
            packets.emplace_back(atoll(row[4].c_str()), row[5]);
        }
    }
    return packets;
}

struct CodecCase {
    const char* name;
    const char* video;
    const char* audio;
    int32_t videoEncode;
    int32_t audioEncode;
    // MPEG-4 key frames are handed out behind the stream's configuration.
    bool keyFramesCarryConfiguration;
};

const CodecCase codecCases[] = {
    { "Msmpeg4v3Wmav2", "msmpeg4v3", "wmav2", SP_VIDEO_MP43, 0, false },
    { "Msmpeg4v3Pcm", "msmpeg4v3", "pcm_s16le", SP_VIDEO_MP43, SP_AUDIO_PCM16, false },
    { "Wmv2Wmav2", "wmv2", "wmav2", SP_VIDEO_WMV2, 0, false },
    { "Wmv2Pcm", "wmv2", "pcm_s16le", SP_VIDEO_WMV2, SP_AUDIO_PCM16, false },
    { "Mpeg4Wmav2", "mpeg4", "wmav2", SP_VIDEO_MPEG4, 0, true },
    { "Mpeg4Pcm", "mpeg4", "pcm_s16le", SP_VIDEO_MPEG4, SP_AUDIO_PCM16, true },
};

void PrintTo(const CodecCase& codec, std::ostream* out)
{
    *out << codec.name;
}

// Large frames at a small packet size, so that video objects (and PCM
// sound objects) span several payloads and packets.
std::string makeClip(const Orvik::Test::CTempDir& dir, const CodecCase& codec)
{
    const std::string path = dir.path(std::string(codec.name) + ".asf");
    const std::string make = std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=352x288:rate=25 ")
        + "-f lavfi -i sine=frequency=440:sample_rate=22050 -t 3 -c:v " + codec.video + " -g 12 -b:v 800k -c:a "
        + codec.audio + " -packet_size 1500 '" + path + "' && echo made";
    return Orvik::Test::commandOutput(make).find("made") != std::string::npos ? path : std::string();
}

class AsfFfmpegFiles : public ::testing::TestWithParam<CodecCase> { };

TEST_P(AsfFfmpegFiles, IndexAndFramesAreFfmpegs)
{
    const CodecCase& codec = GetParam();
    Orvik::Test::CTempDir dir("asffile");
    const std::string path = makeClip(dir, codec);
    ASSERT_FALSE(path.empty());

    CIndexedFile file(path);
    ASSERT_NE(0, file.handle());
    ASSERT_TRUE(file.indexed());
    EXPECT_EQ(0, SP_GetLastError(file.handle()));

    const std::vector<ProbedPacket> probedVideo = probePackets(path, "v:0");
    const std::vector<ProbedPacket> probedAudio = probePackets(path, "a:0");
    const std::vector<Entry> video = file.entries(SP_FRAME_VIDEO);
    const std::vector<Entry> audio = file.entries(SP_FRAME_AUDIO);
    ASSERT_FALSE(probedVideo.empty());
    ASSERT_EQ(probedVideo.size(), video.size());
    ASSERT_EQ(probedAudio.size(), audio.size());
    int32_t keys = 0;
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(probedVideo[i].key, video[i].frame.frame_sub_type == SP_VIDEO_I) << "video frame " << i;
        EXPECT_EQ(codec.videoEncode, video[i].frame.encode_type);
        EXPECT_EQ(352, video[i].frame.width);
        EXPECT_EQ(288, video[i].frame.height);
        EXPECT_EQ(static_cast<int32_t>(i + 1), video[i].frame.sequence);
        if (video[i].frame.frame_sub_type == SP_VIDEO_P) {
            EXPECT_EQ(25, video[i].frame.frame_rate);
        }
        keys += probedVideo[i].key ? 1 : 0;
    }
    EXPECT_GT(keys, 1);
    if (codec.audioEncode != 0) {
        EXPECT_EQ(codec.audioEncode, audio.front().frame.encode_type);
    }
    EXPECT_EQ(22050, audio.front().frame.sample_rate);

    const auto copiedVideo = copiedPackets(path, "v:0", codec.keyFramesCarryConfiguration ? "-bsf:v dump_extra" : "");
    const auto copiedAudio = copiedPackets(path, "a:0", "");
    ASSERT_EQ(video.size(), copiedVideo.size());
    ASSERT_EQ(audio.size(), copiedAudio.size());
    for (size_t i = 0; i < video.size(); ++i) {
        const std::string bytes = file.readBack(video[i]);
        ASSERT_EQ(copiedVideo[i].first, static_cast<long long>(bytes.size())) << "video frame " << i;
        EXPECT_EQ(copiedVideo[i].second, md5Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            << "video frame " << i;
    }
    // A second read of a key frame gives the same bytes: the configuration
    // goes in front once.
    EXPECT_EQ(file.readBack(video.front()), file.readBack(video.front()));
    for (size_t i = 0; i < audio.size(); ++i) {
        const std::string bytes = file.readBack(audio[i]);
        ASSERT_EQ(copiedAudio[i].first, static_cast<long long>(bytes.size())) << "audio frame " << i;
        EXPECT_EQ(copiedAudio[i].second, md5Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            << "audio frame " << i;
    }
}

// Detected by its header, and read back as far as the file still holds
// frames once it has shrunk: the frames cut answer an error and hand out
// no bytes.
TEST(AsfFfmpegFile, DetectedAndShrunk)
{
    Orvik::Test::CTempDir dir("asffile");
    const std::string path = makeClip(dir, codecCases[1]);
    ASSERT_FALSE(path.empty());
    CIndexedFile file(path, 0);
    ASSERT_NE(0, file.handle());
    ASSERT_TRUE(file.indexed());
    const std::vector<Entry> video = file.entries(SP_FRAME_VIDEO);
    const std::vector<Entry> audio = file.entries(SP_FRAME_AUDIO);
    EXPECT_EQ(probePackets(path, "v:0").size(), video.size());
    ASSERT_GT(video.size(), 10u);
    ASSERT_GT(audio.size(), 10u);
    const std::string firstFrame = file.readBack(video.front());
    ASSERT_FALSE(firstFrame.empty());

    ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(video[video.size() / 2].index.frame_offset)));
    int32_t answer = 0;
    EXPECT_EQ(firstFrame, file.readBack(video.front(), &answer));
    EXPECT_EQ(0, answer);
    for (const Entry& last : { video.back(), audio.back() }) {
        Entry cut = last;
        EXPECT_NE(0, SP_ReadFrameByIndex(file.handle(), &cut.index, &cut.frame));
        EXPECT_EQ(nullptr, cut.frame.frame);
        EXPECT_EQ(nullptr, cut.frame.body);
    }
}

// Frames read back while the index thread still walks the file (and reads
// frames itself) are those read once it has ended.
TEST(AsfFfmpegFile, ReadBackWhileIndexing)
{
    Orvik::Test::CTempDir dir("asffile");
    const std::string path = makeClip(dir, codecCases[5]);
    ASSERT_FALSE(path.empty());
    std::atomic<bool> ended { false };
    SP_HANDLE handle = SP_OpenFile(SP_STREAM_ASF, path.c_str(),
        [](void*, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t, void* user) -> int32_t {
            if (frame == nullptr && index == nullptr) {
                static_cast<std::atomic<bool>*>(user)->store(true);
            }
            return 0;
        },
        &ended);
    ASSERT_NE(0, handle);
    std::vector<std::pair<Entry, std::string>> early;
    while (!ended) {
        int32_t count = 0;
        ASSERT_EQ(0, SP_GetIndexCount(handle, -1, &count));
        if (count == 0) {
            continue;
        }
        Entry entry;
        ASSERT_EQ(0, SP_GetIndexEntry(handle, count - 1, &entry.index, &entry.frame));
        Entry read = entry;
        ASSERT_EQ(0, SP_ReadFrameByIndex(handle, &read.index, &read.frame));
        early.emplace_back(entry, std::string(reinterpret_cast<const char*>(read.frame.frame), read.frame.frame_length));
    }
    for (auto& seen : early) {
        Entry read = seen.first;
        ASSERT_EQ(0, SP_ReadFrameByIndex(handle, &read.index, &read.frame));
        EXPECT_EQ(seen.second, std::string(reinterpret_cast<const char*>(read.frame.frame), read.frame.frame_length));
    }
    SP_Close(handle);
}

INSTANTIATE_TEST_SUITE_P(Codecs, AsfFfmpegFiles, ::testing::ValuesIn(codecCases),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Hand-made files: a Header Object with file, video and audio properties,
// and a Data Object of fixed-size single-payload packets, one frame each.

void putLe(std::string* out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

void setLe(std::string* out, size_t at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        (*out)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

const char headerGuid[] = "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
const char filePropertiesGuid[] = "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65";
const char streamPropertiesGuid[] = "\x91\x07\xDC\xB7\xB7\xA9\xCF\x11\x8E\xE6\x00\xC0\x0C\x20\x53\x65";
const char videoMediaGuid[] = "\xC0\xEF\x19\xBC\x4D\x5B\xCF\x11\xA8\xFD\x00\x80\x5F\x5C\x44\x2B";
const char audioMediaGuid[] = "\x40\x9E\x69\xF8\x4D\x5B\xCF\x11\xA8\xFD\x00\x80\x5F\x5C\x44\x2B";
const char dataObjectGuid[] = "\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
const char paddingGuid[] = "\x74\xD4\x06\x18\xDF\xCA\x09\x45\xA4\xBA\x9A\xAB\xCB\x96\xAA\xE8";

// A packet holds error correction 3, payload parsing information 9,
// payload header 4 and replicated data 8 bytes before its payload.
enum { packetOverhead = 3 + 9 + 4 + 8 };

struct Fixture {
    std::string bytes;
    // Where fields the cases change stand.
    size_t headerSize = 16;
    size_t videoProperties = 0;
    size_t audioProperties = 0;
    size_t packetSizeField = 0;
    size_t totalPackets = 0;
    size_t firstPacket = 0;
    int packetSize = 0;
    std::vector<std::string> payloads;
};

std::string objectHeader(const char* guid, uint64_t size)
{
    std::string out(guid, 16);
    putLe(&out, size, 8);
    return out;
}

std::string streamProperties(const char* type, int stream, const std::string& typeData)
{
    std::string out = objectHeader(streamPropertiesGuid, 78 + typeData.size());
    out.append(type, 16);
    out.append(16, '\0');
    putLe(&out, 0, 8);
    putLe(&out, typeData.size(), 4);
    putLe(&out, 0, 4);
    putLe(&out, static_cast<uint64_t>(stream), 2);
    putLe(&out, 0, 4);
    return out + typeData;
}

// A 64x48 video stream of the codec: the encoded size, flags, format data
// size and the BITMAPINFOHEADER.
std::string videoTypeData(const char* fourcc)
{
    std::string video;
    putLe(&video, 64, 4);
    putLe(&video, 48, 4);
    video.push_back('\x02');
    putLe(&video, 40, 2);
    putLe(&video, 40, 4);
    putLe(&video, 64, 4);
    putLe(&video, 48, 4);
    putLe(&video, 1, 2);
    putLe(&video, 24, 2);
    video += fourcc;
    video.append(20, '\0');
    return video;
}

// Three video frames (objects 0, 1, 2; the first a key frame) and two
// audio frames, each alone in its packet; the frames' bytes are distinct.
Fixture makeFixture(int packetSize = 64)
{
    const int framePayload = packetSize - packetOverhead;
    Fixture f;
    f.packetSize = packetSize;
    const std::string video = videoTypeData("WMV2");
    std::string audio;
    putLe(&audio, 1, 2);
    putLe(&audio, 1, 2);
    putLe(&audio, 8000, 4);
    putLe(&audio, 16000, 4);
    putLe(&audio, 2, 2);
    putLe(&audio, 16, 2);
    putLe(&audio, 0, 2);

    std::string children;
    std::string fileProperties = objectHeader(filePropertiesGuid, 104);
    fileProperties.append(104 - 24, '\0');
    const size_t filePropertiesAt = 30;
    children += fileProperties;
    const size_t videoAt = 30 + children.size();
    children += streamProperties(videoMediaGuid, 1, video);
    const size_t audioAt = 30 + children.size();
    children += streamProperties(audioMediaGuid, 2, audio);
    std::string padding = objectHeader(paddingGuid, 40);
    padding.append(16, '\0');
    children += padding;

    f.bytes = objectHeader(headerGuid, 30 + children.size());
    putLe(&f.bytes, 3, 4);
    f.bytes.push_back('\x01');
    f.bytes.push_back('\x02');
    f.bytes += children;
    f.videoProperties = videoAt;
    f.audioProperties = audioAt;
    f.packetSizeField = filePropertiesAt + 92;
    setLe(&f.bytes, f.packetSizeField, packetSize, 4);
    setLe(&f.bytes, filePropertiesAt + 96, packetSize, 4);

    struct Packet {
        int stream;
        bool key;
        int object;
        int time;
    };
    const Packet packets[] = { { 1, true, 0, 0 }, { 2, false, 0, 0 }, { 1, false, 1, 40 }, { 2, false, 1, 50 },
        { 1, false, 2, 80 } };
    std::string data = objectHeader(dataObjectGuid, 50 + packetSize * 5);
    data.append(16, '\0');
    f.totalPackets = f.bytes.size() + data.size();
    putLe(&data, 5, 8);
    data.push_back('\x01');
    data.push_back('\x01');
    f.firstPacket = f.bytes.size() + data.size();
    for (const Packet& p : packets) {
        std::string packet;
        // Error correction: two bytes.
        packet.push_back('\x82');
        packet.append(2, '\0');
        // One-byte padding length; one-byte object number, offset and
        // replicated data length.
        packet.push_back('\x08');
        packet.push_back('\x15');
        packet.push_back('\0');
        putLe(&packet, 0, 4);
        putLe(&packet, 0, 2);
        packet.push_back(static_cast<char>(p.stream | (p.key ? 0x80 : 0)));
        packet.push_back(static_cast<char>(p.object));
        packet.push_back('\0');
        packet.push_back('\x08');
        putLe(&packet, framePayload, 4);
        putLe(&packet, static_cast<uint64_t>(p.time), 4);
        std::string payload;
        for (int i = 0; i < framePayload - 3; ++i) {
            payload.push_back(static_cast<char>(p.stream * 50 + p.object * 7 + i));
        }
        payload.append(3, '\0');
        packet += payload;
        f.payloads.push_back(payload);
        data += packet;
    }
    f.bytes += data;
    return f;
}

struct BoundCase {
    const char* name;
    void (*damage)(Fixture* f);
    // Video and audio frames indexed, and whether their bytes (those of
    // the fixture's first frames of each kind) read back.
    size_t video;
    size_t audio;
};

const BoundCase boundCases[] = {
    { "Intact", [](Fixture*) {}, 3, 2 },
    // A child of size 0 would not advance the visit; one past the Header
    // Object would be read beyond it. The children before it count.
    { "ChildOfSizeZero", [](Fixture* f) { setLe(&f->bytes, f->audioProperties + 16, 0, 8); }, 3, 0 },
    { "ChildPastHeader", [](Fixture* f) { setLe(&f->bytes, f->audioProperties + 16, 0x7FFF0000, 8); }, 3, 0 },
    // Type-specific data shorter than the 51 (18) bytes read of it, or
    // longer than its object: the stream is not taken.
    { "VideoTypeDataShort", [](Fixture* f) { setLe(&f->bytes, f->videoProperties + 64, 20, 4); }, 0, 2 },
    { "VideoTypeDataPastObject", [](Fixture* f) { setLe(&f->bytes, f->videoProperties + 64, 0xFFFFFFF0, 4); }, 0,
        2 },
    { "AudioTypeDataShort", [](Fixture* f) { setLe(&f->bytes, f->audioProperties + 64, 6, 4); }, 3, 0 },
    { "ErrorCorrectionPastObject", [](Fixture* f) { setLe(&f->bytes, f->audioProperties + 68, 0x1000, 4); }, 3,
        0 },
    // No packet size: no packet can be placed, and none is looked for.
    { "PacketSizeZero", [](Fixture* f) { setLe(&f->bytes, f->packetSizeField, 0, 4); }, 0, 0 },
    // Packets past the file's end are not looked for.
    { "HugePacketCount", [](Fixture* f) { setLe(&f->bytes, f->totalPackets, 0x7FFFFFFFFFFFFFFFull, 8); }, 3, 2 },
    // A packet whose padding leaves its payload a negative length costs
    // that packet only.
    { "PaddingPastPacket", [](Fixture* f) { f->bytes[f->firstPacket + f->packetSize * 3 + 5] = '\x70'; }, 3, 1 },
    // Replicated data too short to hold a presentation time.
    { "ReplicatedDataShort", [](Fixture* f) { f->bytes[f->firstPacket + f->packetSize * 4 + 15] = '\x04'; }, 2, 2 },
    // The last packet cut short: the frames before it stay.
    { "Truncated", [](Fixture* f) { f->bytes.resize(f->bytes.size() - 10); }, 2, 2 },
};

void PrintTo(const BoundCase& bound, std::ostream* out)
{
    *out << bound.name;
}

class AsfDamagedFiles : public ::testing::TestWithParam<BoundCase> { };

TEST_P(AsfDamagedFiles, IndexingEndsWithinTheFile)
{
    const BoundCase& bound = GetParam();
    Fixture fixture = makeFixture();
    const std::vector<std::string> payloads = fixture.payloads;
    bound.damage(&fixture);
    Orvik::Test::CTempFile temp;
    ASSERT_TRUE(temp.write(fixture.bytes));

    CIndexedFile file(temp.path());
    ASSERT_NE(0, file.handle());
    ASSERT_TRUE(file.indexed());
    const std::vector<Entry> video = file.entries(SP_FRAME_VIDEO);
    const std::vector<Entry> audio = file.entries(SP_FRAME_AUDIO);
    EXPECT_EQ(bound.video, video.size());
    EXPECT_EQ(bound.audio, audio.size());
    for (const Entry& entry : video) {
        EXPECT_LE(entry.index.frame_offset + entry.frame.frame_length, static_cast<int64_t>(fixture.bytes.size()));
    }
    if (!video.empty()) {
        EXPECT_EQ(payloads[0], file.readBack(video[0]));
        EXPECT_EQ(SP_VIDEO_I, video[0].frame.frame_sub_type);
    }
    if (!audio.empty()) {
        EXPECT_EQ(payloads[1], file.readBack(audio[0]));
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, AsfDamagedFiles, ::testing::ValuesIn(boundCases),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

TEST(AsfHandMadeFile, FrameRateAndTimesComeFromPresentationTimes)
{
    Fixture fixture = makeFixture();
    Orvik::Test::CTempFile temp;
    ASSERT_TRUE(temp.write(fixture.bytes));
    CIndexedFile file(temp.path());
    ASSERT_NE(0, file.handle());
    ASSERT_TRUE(file.indexed());
    const std::vector<Entry> video = file.entries(SP_FRAME_VIDEO);
    ASSERT_EQ(3u, video.size());
    const int32_t times[] = { 0, 40, 80 };
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(times[i], video[i].frame.timestamp);
        EXPECT_EQ(SP_STREAM_ASF, video[i].frame.stream_type);
    }
    EXPECT_EQ(25, video[1].frame.frame_rate);
    EXPECT_EQ(25, video[2].frame.frame_rate);
    const std::vector<Entry> audio = file.entries(SP_FRAME_AUDIO);
    ASSERT_EQ(2u, audio.size());
    EXPECT_EQ(SP_AUDIO_PCM16, audio[0].frame.encode_type);
    EXPECT_EQ(8000, audio[0].frame.sample_rate);
    EXPECT_EQ(50, audio[1].frame.timestamp);
}

// An H.264 stream whose first key frame is short enough to be its
// parameter sets: that frame is handed out as it stands, later key frames
// behind it, and P frames with the slice header byte that goes with them.
TEST(AsfHandMadeFile, H264ParameterSetsGoInFrontOfKeyFrames)
{
    Fixture fixture = makeFixture(160);
    fixture.bytes.replace(fixture.videoProperties + 78 + 27, 4, "X264");
    // The first frame 96 bytes (40 of padding), the second a key frame.
    fixture.bytes[fixture.firstPacket + 5] = 40;
    fixture.payloads[0].resize(96);
    fixture.bytes[fixture.firstPacket + fixture.packetSize * 2 + 12] |= '\x80';
    Orvik::Test::CTempFile temp;
    ASSERT_TRUE(temp.write(fixture.bytes));
    CIndexedFile file(temp.path());
    ASSERT_TRUE(file.indexed());
    const std::vector<Entry> video = file.entries(SP_FRAME_VIDEO);
    ASSERT_EQ(3u, video.size());
    EXPECT_EQ(SP_VIDEO_H264_ES, video[0].frame.encode_type);
    EXPECT_EQ(fixture.payloads[0], file.readBack(video[0]));
    EXPECT_EQ(fixture.payloads[0] + fixture.payloads[2], file.readBack(video[1]));
    EXPECT_EQ(96 + 136, video[1].frame.frame_length);
    std::string p = fixture.payloads[4];
    p[3] = '\x61';
    EXPECT_EQ(p, file.readBack(video[2]));
}

TEST(AsfHandMadeFile, BadHeadersFailTheOpen)
{
    struct Case {
        const char* name;
        void (*damage)(Fixture* f);
    };
    const Case cases[] = {
        { "HeaderLargerThanFile", [](Fixture* f) { setLe(&f->bytes, f->headerSize, 0x10000000, 8); } },
        { "HeaderSmallerThanItself", [](Fixture* f) { setLe(&f->bytes, f->headerSize, 10, 8); } },
        { "NoDataObject", [](Fixture* f) { f->bytes[f->totalPackets - 40] ^= 0x55; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture = makeFixture();
        c.damage(&fixture);
        Orvik::Test::CTempFile temp;
        ASSERT_TRUE(temp.write(fixture.bytes));
        CIndexedFile file(temp.path());
        ASSERT_NE(0, file.handle());
        ASSERT_TRUE(file.indexed());
        EXPECT_EQ(9, SP_GetLastError(file.handle()));
        EXPECT_TRUE(file.entries(SP_FRAME_VIDEO).empty());
    }
}

// A file with only a video stream of the codec: each object alone in a
// single-payload packet, padded to the largest, 40 ms apart, the first a
// key frame. The offsets of the objects' payloads come back.
std::string videoOnlyFile(const char* fourcc, const std::vector<std::string>& objects, std::vector<int64_t>* offsets)
{
    size_t largest = 0;
    for (const std::string& object : objects) {
        largest = std::max(largest, object.size());
    }
    const int packetSize = static_cast<int>(largest) + packetOverhead;
    std::string fileProperties = objectHeader(filePropertiesGuid, 104);
    fileProperties.append(104 - 24, '\0');
    setLe(&fileProperties, 92, static_cast<uint64_t>(packetSize), 4);
    setLe(&fileProperties, 96, static_cast<uint64_t>(packetSize), 4);
    const std::string children = fileProperties + streamProperties(videoMediaGuid, 1, videoTypeData(fourcc));
    std::string bytes = objectHeader(headerGuid, 30 + children.size());
    putLe(&bytes, 2, 4);
    bytes += "\x01\x02" + children;
    bytes += objectHeader(dataObjectGuid, 50 + static_cast<uint64_t>(packetSize) * objects.size());
    bytes.append(16, '\0');
    putLe(&bytes, objects.size(), 8);
    bytes += "\x01\x01";
    for (size_t i = 0; i < objects.size(); ++i) {
        const size_t padding = largest - objects[i].size();
        // Two bytes of error correction; one-byte padding length, object
        // number, offset and replicated data length.
        std::string packet("\x82\0\0\x08\x15", 5);
        packet.push_back(static_cast<char>(padding));
        packet.append(6, '\0');
        packet.push_back(static_cast<char>(1 | (i == 0 ? 0x80 : 0)));
        packet.push_back(static_cast<char>(i));
        packet.push_back('\0');
        packet.push_back('\x08');
        putLe(&packet, objects[i].size(), 4);
        putLe(&packet, 40 * i, 4);
        offsets->push_back(static_cast<int64_t>(bytes.size() + packet.size()));
        bytes += packet + objects[i] + std::string(padding, '\0');
    }
    return bytes;
}

// "HKH4" objects that are stored Hik program-stream frames: each is
// described whole as it is met, and its index entry is its own (its offset,
// its bytes as the frame, its payloads as the body), so reading an entry
// back gives that object. H.264 frames, which a stream holds back until the
// next frame begins, must not go to the next object's entry.
TEST(AsfHandMadeFile, HikProgramStreamObjectsAreIndexedOneByOne)
{
    using namespace HikPsMaker;
    const std::string sets("\0\0\0\1\x67\x42\0\x1F\0\0\0\1\x68\xCE", 14);
    const std::vector<std::string> bodies = { sets + std::string("\0\0\0\1\x65\x88", 6) + std::string(200, '\x11'),
        std::string("\0\0\0\1\x41\x9A", 6) + std::string(90, '\x22'),
        std::string("\0\0\0\1\x41\x9B", 6) + std::string(60, '\x33') };
    const std::vector<std::string> objects = {
        pack(1) + map(0x1B, 64, 48) + pes(0xE0, 90000, bodies[0].substr(0, 14), 1) + pes(0xE0, 90000, bodies[0].substr(14)),
        pack(2) + pes(0xE0, 93600, bodies[1]),
        pack(3) + pes(0xE0, 97200, bodies[2]),
    };
    std::vector<int64_t> offsets;
    Orvik::Test::CTempFile temp;
    ASSERT_TRUE(temp.write(videoOnlyFile("HKH4", objects, &offsets)));
    CIndexedFile file(temp.path());
    ASSERT_NE(0, file.handle());
    ASSERT_TRUE(file.indexed());
    const std::vector<Entry> video = file.entries(SP_FRAME_VIDEO);
    const std::vector<std::pair<std::string, std::string>> seen = file.seen();
    ASSERT_EQ(objects.size(), video.size());
    ASSERT_EQ(objects.size(), seen.size());
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE(i);
        const SP_FRAME_INFO& f = video[i].frame;
        EXPECT_EQ(offsets[i], video[i].index.frame_offset);
        EXPECT_EQ(offsets[i], video[i].index.body_offset);
        EXPECT_EQ(SP_STREAM_HIK_PS, f.stream_type);
        EXPECT_EQ(i == 0 ? SP_VIDEO_I : SP_VIDEO_P, f.frame_sub_type);
        EXPECT_EQ(SP_VIDEO_H264_ES, f.encode_type);
        EXPECT_EQ(static_cast<int32_t>(i + 1), f.sequence);
        EXPECT_EQ(64, f.width);
        EXPECT_EQ(static_cast<int32_t>(objects[i].size()), f.frame_length);
        EXPECT_EQ(objects[i], seen[i].first);
        EXPECT_EQ(bodies[i], seen[i].second);
        EXPECT_EQ(objects[i], file.readBack(video[i]));
    }
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
