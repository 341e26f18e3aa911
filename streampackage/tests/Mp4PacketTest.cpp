// The MP4 writer on made-up frames: where pieces go, what it refuses, and
// what a table growth or the 32-bit limit does to the file.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <memory>
#include <thread>

#include "streampackage/tests/Mp4Inspect.h"

namespace Orvik {
namespace StreamPackage {
namespace {

using Rig::CPieceSink;
using Rig::findBox;
using Rig::readBE;
using Rig::tableEntries;

const uint32_t sampleBuffer = 3145728;

SG_FRAME_INFO frameOf(int frameType, int subType, int encodeType, const std::string& body)
{
    SG_FRAME_INFO frame {};
    frame.size = sizeof(frame);
    frame.body = reinterpret_cast<const uint8_t*>(body.data());
    frame.bodyLength = static_cast<uint32_t>(body.size());
    frame.frameType = frameType;
    frame.subType = subType;
    frame.encodeType = encodeType;
    frame.width = 320;
    frame.height = 240;
    frame.frameRate = 25;
    frame.sampleRate = 48000;
    frame.channels = 2;
    frame.bitsPerSample = 16;
    return frame;
}

struct Writer {
    explicit Writer(int type, CPieceSink& sink, uint32_t reserve = 0, const SG_CREATE_PARAM* param = nullptr)
    {
        SG_CREATE_PARAM own = sink.param();
        handle = SG_CreatePackage(type, param != nullptr ? param : &own);
        SG_START_PARAM start {};
        start.size = sizeof(start);
        start.preHeaderLength = reserve;
        started = SG_Start(handle, &start);
    }
    ~Writer() { SG_DestroyPackage(handle); }
    int input(const SG_FRAME_INFO& frame) { return SG_InputFrame(handle, &frame); }
    SG_HANDLE handle = nullptr;
    int started = -1;
};

// A JPEG-like body: copied unchanged into the file.
std::string jpegBody(size_t size)
{
    std::string body(size, 'j');
    body[0] = '\xFF';
    body[1] = '\xD8';
    return body;
}

// The 32-bit types refuse the key frame after which the file might pass
// 4 GiB - 1 with its index, and leave a consistent file; the 64-bit type
// keeps going with 64-bit offsets. The sink drops the sample bytes and keeps
// the index.
TEST(Mp4PacketTest, FourGibLimit)
{
    struct Case {
        int type;
        bool refuses;
    };
    const Case cases[] = {{SG_PACKAGE_MP4, true}, {SG_PACKAGE_MP4_NOSEEK, true}, {SG_PACKAGE_MP4_64, false}};
    std::string body = jpegBody(3000000);
    const int frames = 1440; // 4.32 GB
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CPieceSink sink(65536, false);
        {
            Writer writer(c.type, sink);
            ASSERT_EQ(writer.started, 0);
            std::vector<uint64_t> sampleOffsets;
            int refusedAt = -1;
            for (int i = 0; i < frames; ++i) {
                size_t before = sink.pieces().size();
                int result = writer.input(frameOf(1, 0, 3, body));
                if (result != 0) {
                    EXPECT_EQ(result, SG_ERR_FILE_LIMIT);
                    EXPECT_EQ(sink.pieces().size(), before);
                    refusedAt = i;
                    break;
                }
                ASSERT_EQ(sink.pieces().size(), before + 1);
                const Rig::Piece& piece = sink.pieces().back();
                sampleOffsets.push_back(piece.offset + piece.length - body.size());
            }
            const uint64_t lastEnd = sink.pieces().back().offset + sink.pieces().back().length;
            ASSERT_EQ(SG_Stop(writer.handle, 0), 0);
            // The index is the last piece but, outside mp4noseek, the media-data header.
            const std::vector<Rig::Piece>& pieces = sink.pieces();
            const Rig::Piece& index = c.type == SG_PACKAGE_MP4_NOSEEK ? pieces.back() : pieces[pieces.size() - 2];
            ASSERT_EQ(index.data.substr(4, 4), "moov");
            if (c.refuses) {
                ASSERT_GT(refusedAt, 1400);
                // The file and its index stay within 4 GiB - 1; the refused
                // key frame left no room for itself and twice the run to the
                // next key frame (one frame here).
                const uint64_t sample = body.size() + (c.type == SG_PACKAGE_MP4_NOSEEK ? 8 : 0);
                EXPECT_LE(lastEnd + index.length, 0xFFFFFFFFull);
                EXPECT_GT(lastEnd + 3 * sample + index.length, 0xFFFFFFFFull);
            } else {
                EXPECT_EQ(refusedAt, -1);
                EXPECT_GT(sampleOffsets.back(), 0x100000000ull);
            }
            std::string table = findBox(index.data, c.type == SG_PACKAGE_MP4_64 ? "co64" : "stco");
            std::vector<uint64_t> offsets = tableEntries(table, c.type == SG_PACKAGE_MP4_64 ? "co64" : "stco");
            EXPECT_EQ(offsets, sampleOffsets);
            if (c.type != SG_PACKAGE_MP4_NOSEEK) {
                const Rig::Piece& mdat = pieces.back();
                uint64_t mediaBytes = uint64_t(sampleOffsets.size()) * body.size();
                if (c.type == SG_PACKAGE_MP4_64) {
                    EXPECT_EQ(readBE(mdat.data, 0, 4), 1u);
                    EXPECT_EQ(readBE(mdat.data, 8, 8), 16 + mediaBytes);
                } else {
                    EXPECT_EQ(readBE(mdat.data, 0, 4), 8 + mediaBytes);
                }
            }
        }
    }
}

// The 64-bit types index their chunks with co64, the others with stco; each
// track's table points at its samples' bytes in the file.
TEST(Mp4PacketTest, ChunkOffsetTableOfEachType)
{
    struct Case {
        int type;
        const char* table;
        const char* other;
    };
    const Case cases[] = {
        {SG_PACKAGE_MP4, "stco", "co64"},        {SG_PACKAGE_MOV, "stco", "co64"},
        {SG_PACKAGE_MP4_NOSEEK, "stco", "co64"}, {SG_PACKAGE_MP4_64, "co64", "stco"},
        {SG_PACKAGE_MOV_64, "co64", "stco"},
    };
    const std::string video[] = {jpegBody(40), jpegBody(41), jpegBody(42)};
    const std::string audio[] = {std::string(30, 'a'), std::string(31, 'b')};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CPieceSink sink;
        {
            Writer writer(c.type, sink, 4096);
            ASSERT_EQ(writer.started, 0);
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(writer.input(frameOf(1, i == 0 ? 0 : 1, 3, video[i])), 0);
                if (i < 2) {
                    ASSERT_EQ(writer.input(frameOf(2, 0, 31, audio[i])), 0);
                }
            }
            ASSERT_EQ(SG_Stop(writer.handle, 0), 0);
        }
        const std::string& file = sink.image();
        std::string moov = findBox(file, "moov");
        ASSERT_FALSE(moov.empty());
        EXPECT_EQ(findBox(moov, c.other), "");
        std::vector<std::string> tables = Rig::findBoxes(moov, c.table);
        ASSERT_EQ(tables.size(), 2u);
        std::vector<uint64_t> videoOffsets = tableEntries(tables[0], c.table);
        std::vector<uint64_t> audioOffsets = tableEntries(tables[1], c.table);
        ASSERT_EQ(videoOffsets.size(), 3u);
        ASSERT_EQ(audioOffsets.size(), 2u);
        for (size_t i = 0; i < videoOffsets.size(); ++i) {
            EXPECT_EQ(file.substr(videoOffsets[i], video[i].size()), video[i]) << i;
        }
        for (size_t i = 0; i < audioOffsets.size(); ++i) {
            EXPECT_EQ(file.substr(audioOffsets[i], audio[i].size()), audio[i]) << i;
        }
    }
}

// A frame too big for the sample buffer, whole or after conversion to length
// prefixes, is refused with 3 and nothing of it is written.
TEST(Mp4PacketTest, FramesLargerThanTheSampleBufferAreRefused)
{
    std::string nal(1000000, 'x');
    std::string threeUnits;
    for (int i = 0; i < 3; ++i) {
        threeUnits += std::string("\0\0\0\1\x65", 5) + nal;
    }
    std::string fourUnits = threeUnits + std::string("\0\0\0\1\x65", 5) + std::string(145717, 'x');
    struct Case {
        const char* name;
        int type;
        int frameType;
        int encodeType;
        std::string body;
        int result;
    };
    const Case cases[] = {
        {"jpeg filling the buffer", SG_PACKAGE_MP4, 1, 3, jpegBody(sampleBuffer), 0},
        {"jpeg one byte over", SG_PACKAGE_MP4, 1, 3, jpegBody(sampleBuffer + 1), SG_ERR_ARGUMENT},
        {"mp4noseek filling its room", SG_PACKAGE_MP4_NOSEEK, 1, 3, jpegBody(sampleBuffer - 8), 0},
        {"mp4noseek one byte over", SG_PACKAGE_MP4_NOSEEK, 1, 3, jpegBody(sampleBuffer - 7), SG_ERR_ARGUMENT},
        {"aac one byte over", SG_PACKAGE_MP4, 2, 26, std::string(sampleBuffer + 1, 'a'), SG_ERR_ARGUMENT},
        {"h264 that fits", SG_PACKAGE_MP4, 1, 2, threeUnits, 0},
        {"h264 one byte over once prefixed", SG_PACKAGE_MP4, 1, 2, fourUnits, SG_ERR_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPieceSink sink(64);
        Writer writer(c.type, sink);
        ASSERT_EQ(writer.input(frameOf(1, 0, c.frameType == 1 ? c.encodeType : 3, jpegBody(100))), 0);
        size_t before = sink.pieces().size();
        EXPECT_EQ(writer.input(frameOf(c.frameType, 0, c.encodeType, c.body)), c.result);
        EXPECT_EQ(sink.pieces().size(), before + (c.result == 0 ? 1 : 0));
    }
}

TEST(Mp4PacketTest, ReserveAboveTheSampleBufferIsRefused)
{
    for (uint32_t reserve : {sampleBuffer - 8, sampleBuffer - 7}) {
        CPieceSink sink(64);
        Writer writer(SG_PACKAGE_MP4, sink, reserve);
        EXPECT_EQ(writer.started, reserve <= sampleBuffer - 8 ? 0 : SG_ERR_ARGUMENT);
    }
}

// Allocations through the creation record fail while armed.
bool g_failAllocations = false;

void* failingAlloc(uint32_t size)
{
    return g_failAllocations ? nullptr : new (std::nothrow) uint8_t[size];
}

void plainRelease(void* buffer, uint32_t)
{
    delete[] static_cast<uint8_t*>(buffer);
}

// When a sample table cannot grow, the sample is refused in every table and
// not written; the index stays consistent with the media data.
TEST(Mp4PacketTest, TableThatCannotGrowRefusesTheSample)
{
    CPieceSink sink;
    SG_CREATE_PARAM param = sink.param();
    param.alloc = failingAlloc;
    param.release = plainRelease;
    Writer writer(SG_PACKAGE_MP4, sink, 0, &param);
    std::string body = jpegBody(16);
    // The tables start with room for 2048 entries.
    for (int i = 0; i < 2048; ++i) {
        ASSERT_EQ(writer.input(frameOf(1, i % 25 == 0 ? 0 : 1, 3, body)), 0);
    }
    size_t before = sink.pieces().size();
    g_failAllocations = true;
    int refused = writer.input(frameOf(1, 0, 3, body));
    g_failAllocations = false;
    EXPECT_EQ(refused, SG_ERR_MEMORY);
    EXPECT_EQ(sink.pieces().size(), before);
    ASSERT_EQ(writer.input(frameOf(1, 1, 3, body)), 0);
    ASSERT_EQ(SG_Stop(writer.handle, 0), 0);
    std::string moov = findBox(sink.image(), "moov");
    std::vector<uint64_t> sizes = tableEntries(findBox(moov, "stsz"), "stsz");
    std::vector<uint64_t> offsets = tableEntries(findBox(moov, "stco"), "stco");
    std::vector<uint64_t> syncs = tableEntries(findBox(moov, "stss"), "stss");
    EXPECT_EQ(sizes.size(), 2049u);
    EXPECT_EQ(offsets.size(), 2049u);
    EXPECT_EQ(readBE(findBox(moov, "stts"), 8, 4), 2049u);
    EXPECT_EQ(syncs.size(), 82u); // every 25th of the first 2048
    for (size_t i = 0; i < offsets.size(); ++i) {
        ASSERT_EQ(sink.image().substr(offsets[i], body.size()), body) << i;
    }
}

// An MPEG-4 configuration longer than 256 bytes is kept whole in esds and
// taken out of the key frame.
TEST(Mp4PacketTest, LongMpeg4ConfigurationIsKeptWhole)
{
    std::string config = std::string("\0\0\1\xB0\x01\0\0\1\x20", 9) + std::string(991, '\x55');
    std::string plane = std::string("\0\0\1\xB6", 4) + std::string(50, '\x11');
    CPieceSink sink(1 << 20);
    Writer writer(SG_PACKAGE_MP4, sink);
    ASSERT_EQ(writer.input(frameOf(1, 0, 1, config + plane)), 0);
    ASSERT_EQ(SG_Stop(writer.handle, 0), 0);
    std::string esds = findBox(findBox(sink.image(), "moov"), "esds");
    size_t tag = esds.find(std::string("\x05\x80\x80\x87\x68", 5)); // length 1000
    ASSERT_NE(tag, std::string::npos);
    EXPECT_EQ(esds.substr(tag + 5, config.size()), config);
    std::vector<uint64_t> sizes = tableEntries(findBox(sink.image(), "stsz"), "stsz");
    EXPECT_EQ(sizes, std::vector<uint64_t> {plane.size()});
}

// Codecs the writer has no sample entry for are answered with 5 and leave
// no track behind.
TEST(Mp4PacketTest, UnsupportedCodecsAnswerFive)
{
    struct Case {
        int frameType;
        int encodeType;
    };
    const Case cases[] = {{1, 12}, {1, 9}, {2, 14}, {2, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encodeType);
        CPieceSink sink;
        Writer writer(SG_PACKAGE_MP4, sink);
        EXPECT_EQ(writer.input(frameOf(c.frameType, 0, c.encodeType, std::string("\0\0\0\1\x40\x01", 6))),
                  SG_ERR_CODEC);
        ASSERT_EQ(SG_Stop(writer.handle, 0), 0);
        std::string moov = findBox(sink.image(), "moov");
        EXPECT_EQ(moov.size(), 100u + 8); // mvhd alone
    }
}

// The index goes into the reserve when it fits with 8 bytes to spare, else
// after the media data; audio before the first key frame is dropped.
TEST(Mp4PacketTest, IndexPlacement)
{
    auto write = [](CPieceSink& sink, uint32_t reserve) {
        Writer writer(SG_PACKAGE_MP4, sink, reserve);
        std::string adts = std::string("\xFF\xF1\x4C\x80\x02\x1F\xFC", 7) + std::string(9, 'a');
        writer.input(frameOf(2, 0, 26, adts));
        writer.input(frameOf(1, 1, 3, jpegBody(40)));
        for (int i = 0; i < 30; ++i) {
            writer.input(frameOf(1, i % 10 == 0 ? 0 : 1, 3, jpegBody(40)));
            writer.input(frameOf(2, 0, 26, adts));
        }
        SG_OUTPUT_INFO snapshot {};
        int size = SG_GetOutput(writer.handle, &snapshot);
        SG_Stop(writer.handle, 0);
        return size;
    };
    CPieceSink probe;
    uint32_t moovSize = static_cast<uint32_t>(write(probe, 0));
    std::string moov = findBox(probe.image(), "moov");
    ASSERT_EQ(moov.size() + 8, moovSize);
    std::vector<std::string> sizeTables = Rig::findBoxes(moov, "stsz");
    ASSERT_EQ(sizeTables.size(), 2u);
    EXPECT_EQ(tableEntries(sizeTables[0], "stsz"), std::vector<uint64_t>(30, 40));
    // Stripped of its ADTS header, each audio sample is 9 bytes.
    EXPECT_EQ(tableEntries(sizeTables[1], "stsz"), std::vector<uint64_t>(30, 9));
    struct Case {
        uint32_t reserve;
        bool inReserve;
        uint32_t freeSize;
    };
    const Case cases[] = {{moovSize, true, 8}, {moovSize - 1, false, moovSize + 7}, {0, false, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reserve);
        CPieceSink sink;
        write(sink, c.reserve);
        const std::string& file = sink.image();
        uint64_t freeAt = 32; // after the 32-byte ftyp
        EXPECT_EQ(file.substr(freeAt + 4, 4), "free");
        EXPECT_EQ(readBE(file, freeAt, 4), c.freeSize);
        uint64_t next = freeAt + c.freeSize;
        EXPECT_EQ(file.substr(next + 4, 4), c.inReserve ? "moov" : "mdat");
        if (c.inReserve) {
            EXPECT_EQ(file.substr(next + moovSize + 4, 4), "mdat");
        } else {
            EXPECT_EQ(file.substr(file.size() - moovSize + 4, 4), "moov");
        }
    }
}

// mp4noseek with no reserve: each sample in a media-data box of its own,
// every piece where the previous one ended.
TEST(Mp4PacketTest, NoSeekNeverGoesBack)
{
    CPieceSink sink;
    const int frames = 60;
    {
        Writer writer(SG_PACKAGE_MP4_NOSEEK, sink);
        ASSERT_EQ(writer.started, 0);
        for (int i = 0; i < frames; ++i) {
            ASSERT_EQ(writer.input(frameOf(1, i % 25 == 0 ? 0 : 1, 3, jpegBody(100 + i))), 0);
        }
        ASSERT_EQ(SG_Stop(writer.handle, 0), 0);
    }
    // ftyp, free, a media-data box of its own per sample, the index.
    const std::vector<Rig::Piece>& pieces = sink.pieces();
    ASSERT_EQ(pieces.size(), size_t(2 + frames + 1));
    EXPECT_EQ(pieces[0].data.substr(4, 4), "ftyp");
    EXPECT_EQ(pieces[1].data.substr(4, 4), "free");
    for (int i = 0; i < frames; ++i) {
        const Rig::Piece& sample = pieces[2 + i];
        EXPECT_EQ(sample.length, uint32_t(8 + 100 + i)) << i;
        EXPECT_EQ(readBE(sample.data, 0, 4), sample.length) << i;
        EXPECT_EQ(sample.data.substr(4, 4), "mdat") << i;
        EXPECT_EQ(sample.data.substr(8), jpegBody(100 + i)) << i;
    }
    EXPECT_EQ(pieces.back().data.substr(4, 4), "moov");
    uint64_t end = 0;
    for (const Rig::Piece& piece : pieces) {
        EXPECT_EQ(piece.offset, end);
        end += piece.length;
    }
}

// A snapshot of the index may be taken on another thread while frames come
// in; each one is a whole moov of the samples so far.
TEST(Mp4PacketTest, SnapshotsWhileWriting)
{
    CPieceSink sink;
    Writer writer(SG_PACKAGE_MP4, sink);
    std::atomic<bool> done {false};
    std::atomic<int> snapshots {0};
    std::thread reader([&] {
        while (!done) {
            SG_OUTPUT_INFO output {};
            int size = SG_GetOutput(writer.handle, &output);
            std::string moov(reinterpret_cast<const char*>(output.data), size > 0 ? size : 0);
            if (size <= 0 || readBE(moov, 0, 4) != uint32_t(size) || moov.substr(4, 4) != "moov") {
                ADD_FAILURE() << size;
                return;
            }
            ++snapshots;
        }
    });
    std::string body = jpegBody(64);
    for (int i = 0; i < 3000 || snapshots < 10; ++i) {
        ASSERT_EQ(writer.input(frameOf(1, i % 25 == 0 ? 0 : 1, 3, body)), 0);
    }
    done = true;
    reader.join();
    EXPECT_EQ(SG_Stop(writer.handle, 0), 0);
}

} // namespace
} // namespace StreamPackage
} // namespace Orvik
