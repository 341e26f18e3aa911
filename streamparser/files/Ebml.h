// The byte-level half of the Matroska reader: EBML IDs and sizes, and the
// few elements the reader needs (EBML header, SeekHead, Tracks, Cluster)
// parsed from bytes already in memory into small records. No file I/O; no
// walk reads past the length it is given. Used by one thread at a time, the
// owning reader's index thread.
#pragma once

#include <cstdint>
#include <vector>

namespace Orvik {
namespace StreamParser {

enum MKV_ELEMENT_ID : uint32_t {
    MKV_ID_EBML = 0x1A45DFA3,
    MKV_ID_DOC_TYPE = 0x4282,
    MKV_ID_SEGMENT = 0x18538067,
    MKV_ID_SEEK_HEAD = 0x114D9B74,
    MKV_ID_SEEK_ID = 0x53AB,
    MKV_ID_SEEK_POSITION = 0x53AC,
    MKV_ID_INFO = 0x1549A966,
    MKV_ID_TRACKS = 0x1654AE6B,
    MKV_ID_TRACK_ENTRY = 0xAE,
    MKV_ID_TRACK_NUMBER = 0xD7,
    MKV_ID_TRACK_TYPE = 0x83,
    MKV_ID_CODEC_ID = 0x86,
    MKV_ID_CODEC_PRIVATE = 0x63A2,
    MKV_ID_VIDEO = 0xE0,
    MKV_ID_PIXEL_WIDTH = 0xB0,
    MKV_ID_PIXEL_HEIGHT = 0xBA,
    MKV_ID_AUDIO = 0xE1,
    MKV_ID_CHANNELS = 0x9F,
    MKV_ID_SAMPLING_FREQUENCY = 0xB5,
    MKV_ID_BIT_DEPTH = 0x6264,
    MKV_ID_CLUSTER = 0x1F43B675,
    MKV_ID_TIMECODE = 0xE7,
    MKV_ID_BLOCK_GROUP = 0xA0,
    MKV_ID_BLOCK = 0xA1,
    MKV_ID_SIMPLE_BLOCK = 0xA3,
    MKV_ID_CUES = 0x1C53BB6B,
    MKV_ID_CHAPTERS = 0x1043A770,
    MKV_ID_TAGS = 0x1254C367,
    MKV_ID_ATTACHMENTS = 0x1941A469,
};

// The length (1 to 8) of the ID or size field whose first byte this is; 0
// for a first byte 0, which announces no length.
int EbmlFieldLength(uint8_t first);
// The ID with its length-marker bits kept (low 32 bits of a longer one).
// The caller has checked that EbmlFieldLength bytes are there.
uint32_t ReadEbmlId(const uint8_t* bytes);
// The byte count (0 for a first byte 0) and the value without the marker.
int ReadEbmlVint(const uint8_t* bytes, uint64_t* value);
// The same, less the bias of EBML lacing's signed sizes.
int ReadEbmlSignedVint(const uint8_t* bytes, int64_t* value);

// One element header as it lies in the bytes.
struct EBML_ELEMENT {
    uint32_t id;
    uint32_t header_length;
    uint64_t size;
    // All size bits set: the element runs to the end of its parent.
    bool unknown_size;
};

// False when the bytes end inside the header or a field announces no
// length.
bool ReadEbmlElement(const uint8_t* bytes, uint64_t available, EBML_ELEMENT* element);
// IDs that only stand at the Segment's level (or above): they end an
// element of unknown size.
bool IsMkvTopLevelId(uint32_t id);

class CMKVEbmlHeader {
public:
    enum { docTypeLength = 10 };

    virtual ~CMKVEbmlHeader() = default;
    int Parse(const uint8_t* payload, uint64_t length);

    // Not terminated when all 10 bytes are used.
    char m_docType[docTypeLength] = {};
};

struct MKV_SEEK_ENTRY {
    uint32_t position;
    uint32_t id;
};

int ParseSeekEntries(std::vector<MKV_SEEK_ENTRY>* list, const uint8_t* payload, uint64_t length);
// -1 when no entry has the ID.
int32_t FindSeekPosition(const std::vector<MKV_SEEK_ENTRY>& list, uint32_t id);

struct MKV_TRACK_INFO {
    uint8_t track_number;
    uint8_t track_type;
    uint8_t encode_type;
    uint32_t height;
    uint32_t width;
    double sample_rate;
    int32_t channels;
    int32_t bits_per_sample;
    uint32_t codec_private_length;
    // From the first byte of the Tracks element's ID.
    int64_t codec_private_offset;
};

class CMKVTrackObject {
public:
    enum { typeVideo = 1, typeAudio = 2 };

    virtual ~CMKVTrackObject() = default;
    // bytes start at the Tracks ID. 3 when they do not, 13 when a record
    // cannot be stored.
    int ParseTracks(const uint8_t* bytes, uint64_t available);
    // offset: where the payload lies from the Tracks element's first byte.
    int ParseTrackElement(uint32_t id, const uint8_t* payload, uint64_t length, int64_t offset, MKV_TRACK_INFO* record);
    // All zero when no record has the number.
    MKV_TRACK_INFO GetTrack(uint8_t number) const;

    const std::vector<MKV_TRACK_INFO>& tracks() const { return m_tracks; }

private:
    std::vector<MKV_TRACK_INFO> m_tracks;
};

struct MKV_BLOCK_INFO {
    uint8_t track_number;
    uint32_t frame_length;
    // From the first byte of the Cluster's payload.
    uint64_t frame_offset;
};

// A cluster is parsed piece by piece: each Parse takes the children that
// lie whole in the bytes given and says how far it got, so the reader can
// go on from there with the next piece.
class CMKVCluster {
public:
    enum { maxLaces = 256 };

    virtual ~CMKVCluster() = default;
    // base: the bytes' offset in the Cluster payload. open: the Cluster is
    // of unknown size, and a top-level ID ends it (ended() then holds).
    // Answers the offset in the bytes of the first child not taken.
    uint64_t Parse(const uint8_t* payload, uint64_t length, uint64_t base = 0, bool open = false);
    // offset: the block payload's offset in the Cluster payload.
    void ParseSimpleBlock(const uint8_t* payload, uint64_t length, uint64_t offset);
    void ParseBlockGroup(const uint8_t* payload, uint64_t length, uint64_t offset);

    const std::vector<MKV_BLOCK_INFO>& blocks() const { return m_blocks; }
    bool ended() const { return m_ended; }

private:
    void addFrame(uint8_t track, uint64_t length, uint64_t offset);

    std::vector<MKV_BLOCK_INFO> m_blocks;
    bool m_ended = false;
};

} // namespace StreamParser
} // namespace Orvik
