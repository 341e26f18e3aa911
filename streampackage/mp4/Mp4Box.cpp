/*
 * Builds the tree of boxes that describes an MP4 or MOV file and serialises it big-endian. Setup
 * switches a track on and creates the boxes its codec needs; Reserve then gets table room for one
 * sample, and AddSample enters it, so a failed allocation shows before the sample is counted. The
 * sample travels by reference and some boxes trim its front, so the order of children decides what
 * later tables record. UpdateSize works out sizes from the leaves up, and Write depends on them
 * because a header goes out before its contents.
 */
#include "streampackage/mp4/Mp4Box.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "streampackage/core/AvcConvert.h"
#include "streampackage/core/SGFunctions.h"

namespace Orvik {
namespace StreamPackage {

namespace {

// Indexed by the typeIndex given to the CBox constructor, so entries must keep their places: 6
// gives mvhd, 22 stco, 38 elst. A new type goes at the end. Name() returns these pointers and the
// header copies four characters, so a short name needs its trailing space.
const char* const boxTypes[] = {
    "free", "ftyp", "mdat", "moov", "free", "skip", "mvhd", "trak", "tkhd", "mdia", "mdhd", "hdlr",
    "minf", "vmhd", "smhd", "dinf", "stbl", "stsd", "stts", "stsz", "stsc", "stss", "stco", "dref",
    "url ", "urn ", "avc1", "avcC", "mp4v", "mp4a", "esds", "VXAV", "jpeg", "wave", "frma", "co64",
    "ctts", "edts", "elst",
};

const uint32_t unityMatrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};

// Decides which pictures enter the sync sample table. The key argument of Reserve has to agree
// with this test, because stss gets room for an entry only when key is true but adds one whenever
// this returns true.
bool isKeySubType(int32_t subType)
{
    return subType == 0 || subType == 18 || subType == 20;
}

// Sequential big-endian writing into a box buffer.
class CWriter {
public:
    // Keeps the start as well as the position so that count() can report the bytes written. Room
    // is not checked here: the caller's buffer must hold the size that UpdateSize worked out.
    explicit CWriter(uint8_t* buffer) : m_start(buffer), m_at(buffer) {}
    void u8(uint32_t v) { m_at += WriteBE8(m_at, v); }
    void u16(uint32_t v) { m_at += WriteBE16(m_at, v); }
    void u24(uint32_t v) { m_at += WriteBE24(m_at, v); }
    void u32(uint32_t v) { m_at += WriteBE32(m_at, v); }
    void u64(uint64_t v) { m_at += WriteBE64(m_at, v); }
    void zeros(uint32_t n)
    {
        memset(m_at, 0, n);
        m_at += n;
    }
    void bytes(const void* data, uint32_t n)
    {
        // An empty block may come with a null pointer, which memcpy must not be given even for a
        // length of 0.
        if (n > 0) {
            memcpy(m_at, data, n);
            m_at += n;
        }
    }
    void type(const char* four) { bytes(four, 4); }
    // Descriptor length in the four-byte form.
    void descriptorLength(uint32_t n)
    {
        // Seven bits go into each byte, highest first, and the top bit says that another byte
        // follows. For 300 the bytes are 80 80 82 2C. Using four bytes even for small values keeps
        // a descriptor head at 5 bytes, tag included, which the size sums in CBox_esds count on;
        // the largest length is 2^28 - 1.
        u8(0x80 | ((n >> 21) & 0x7F));
        u8(0x80 | ((n >> 14) & 0x7F));
        u8(0x80 | ((n >> 7) & 0x7F));
        u8(n & 0x7F);
    }
    void matrix()
    {
        for (uint32_t v : unityMatrix) {
            u32(v);
        }
    }
    uint32_t count() const { return static_cast<uint32_t>(m_at - m_start); }

private:
    uint8_t* m_start;
    uint8_t* m_at;
};

} // namespace

// Makes room for count entries in total, not count more, and leaves the number of entries alone.
// The old table stays valid when this returns false. Entries move by memcpy, so T must be
// trivially copyable, and since the body lives in this source file, other sources cannot
// instantiate it for a new T.
template <typename T>
bool CSampleTable<T>::Reserve(uint32_t count)
{
    if (count <= m_capacity) {
        return true;
    }
    // Capacity doubles from 2048, so adding samples one at a time seldom copies: a request for
    // 5000 goes through 4096 to 8192. The arithmetic is 64-bit so that the doubling cannot wrap
    // before the limit is tested.
    uint64_t capacity = m_capacity == 0 ? 2048 : uint64_t(m_capacity) * 2;
    while (capacity < count) {
        capacity *= 2;
    }
    // Caps a table below 2 GiB, which also keeps the byte count within the 32 bits passed to the
    // allocator. With 4-byte entries, 2^28 entries still pass and 2^29 are refused.
    if (capacity * sizeof(T) > 0x7FFFFFFFu) {
        return false;
    }
    T* data = static_cast<T*>(m_allocator.Allocate(static_cast<uint32_t>(capacity * sizeof(T))));
    if (data == nullptr) {
        return false;
    }
    if (m_count > 0) {
        memcpy(data, m_data, m_count * sizeof(T));
    }
    // The old block goes back with the size it was allocated with, so this has to happen before
    // m_capacity takes the new value.
    m_allocator.Release(m_data, m_capacity * sizeof(T));
    m_data = data;
    m_capacity = static_cast<uint32_t>(capacity);
    return true;
}

// ---- base

CBox::CBox(int typeIndex, int flavour) : m_typeIndex(typeIndex), m_flavour(flavour) {}

// Children are owned through this array. Pointers such as m_stts or m_mdia that some boxes keep
// beside it are second references to the same objects and must not be deleted.
CBox::~CBox()
{
    for (int i = 0; i < m_childCount; ++i) {
        delete m_children[i];
    }
}

const char* CBox::Name() const
{
    return boxTypes[m_typeIndex];
}

// Takes ownership in either case: a child that finds no free place is deleted here. Null is
// accepted, so the result of a nothrow new can be passed straight in, and a failed allocation just
// leaves that child out of the tree.
void CBox::AddChild(CBox* child)
{
    if (child != nullptr && m_childCount < maxChildren) {
        m_children[m_childCount++] = child;
    } else {
        delete child;
    }
}

// Hands the record down unchanged. Boxes that build children from the record override this, add
// them first and then call this version, so that the new children receive the same record in the
// same call.
void CBox::Setup(int kind, const void* record)
{
    if (record == nullptr) {
        return;
    }
    for (int i = 0; i < m_childCount; ++i) {
        m_children[i]->Setup(kind, record);
    }
}

// Children run in the order they were added and share one sample object. A child that moves
// sample.data or shortens sample.length therefore changes what its later siblings, and finally the
// caller, see.
void CBox::AddSample(int kind, Mp4SampleInfo& sample)
{
    for (int i = 0; i < m_childCount; ++i) {
        m_children[i]->AddSample(kind, sample);
    }
}

// Stops at the first child that has no room. Sample tables reached before it may have grown, but
// their counts are untouched, so the tables still agree and the sample can be dropped. AddSample
// returns nothing, so this is the place where lack of memory can be reported.
bool CBox::Reserve(int kind, bool key)
{
    for (int i = 0; i < m_childCount; ++i) {
        if (!m_children[i]->Reserve(kind, key)) {
            return false;
        }
    }
    return true;
}

// Works from the leaves up, since a parent's payload includes its children's finished sizes.
// Absent children are left out here just as in WriteData; the two must skip the same ones. Run it
// after a change and before Write, which takes m_size as it stands.
void CBox::UpdateSize()
{
    uint32_t payload = FixedSize();
    for (int i = 0; i < m_childCount; ++i) {
        if (m_children[i]->Present()) {
            m_children[i]->UpdateSize();
            payload += m_children[i]->GetSize();
        }
    }
    m_payload = payload;
    m_size = 8 + payload;
}

uint32_t CBox::Write(uint8_t* buffer)
{
    uint32_t header = WriteHeader(buffer);
    return header + WriteData(buffer + header);
}

uint32_t CBox::WriteHeader(uint8_t* buffer)
{
    CWriter w(buffer);
    w.u32(m_size);
    w.type(Name());
    return 8;
}

uint32_t CBox::WriteData(uint8_t* buffer)
{
    uint32_t written = WriteFixed(buffer);
    for (int i = 0; i < m_childCount; ++i) {
        if (m_children[i]->Present()) {
            written += m_children[i]->Write(buffer + written);
        }
    }
    // The header with the size is already in the buffer by now, so a difference is reported but
    // not corrected. It means that a FixedSize and its WriteFixed disagree, or that a box changed
    // after the last UpdateSize.
    if (written != m_payload) {
        printf("CBox_%s:WriteData error! %u != %u \n", Name(), written, m_payload);
    }
    return written;
}

// ---- top-level boxes

uint32_t CBox_ftyp::WriteFixed(uint8_t* buffer)
{
    CWriter w(buffer);
    // The MOV brand block is 12 bytes: brand, version 512 and one compatible brand. The MP4 one is
    // 24: brand, version and four compatible brands of 4 bytes each.
    if (isMovFlavour(m_flavour)) {
        w.type("qt  ");
        w.u32(512);
        w.type("qt  ");
    } else {
        w.type("isom");
        w.u32(512);
        for (const char* brand : {"isom", "iso2", "avc1", "mp41"}) {
            w.type(brand);
        }
    }
    return w.count();
}

uint32_t CBox_free::WriteFixed(uint8_t* buffer)
{
    memset(buffer, 0, m_freePayload);
    return m_freePayload;
}

// Counts media bytes by flavour. With flavourMp4NoSeek the length replaces the last one, so the
// header describes that sample alone; otherwise lengths add up, in m_size64 for the 64-bit
// flavours and in m_payload for the rest.
void CBox_mdat::AddSample(uint32_t length)
{
    if (is64BitFlavour(m_flavour)) {
        m_size64 += length;
    } else if (m_flavour == flavourMp4NoSeek) {
        m_payload = length;
    } else {
        m_payload += length;
    }
}

void CBox_mdat::UpdateSize()
{
    m_size = 8 + m_payload;
}

// Returns 16 bytes for the 64-bit flavours and 8 for the others, so the position of the first
// media byte depends on the flavour. A 32-bit size of 1 tells readers that the real size follows
// the type as a 64-bit number.
uint32_t CBox_mdat::WriteHeader(uint8_t* buffer)
{
    CWriter w(buffer);
    if (is64BitFlavour(m_flavour)) {
        w.u32(1);
        w.type("mdat");
        w.u64(m_size64);
    } else {
        w.u32(8 + m_payload);
        w.type("mdat");
    }
    return w.count();
}

// ---- movie and track headers (classes of this file only)

class CBox_mvhd : public CBox {
public:
    // The creation time is taken when the object is made and is written for modification as well.
    // The two public fields below are filled in by CBox_moov before writing.
    explicit CBox_mvhd(int flavour) : CBox(6, flavour), m_time(static_cast<uint32_t>(Mp4Time())) {}
    uint32_t m_duration = 0;
    uint32_t m_nextTrackId = 1;

protected:
    uint32_t FixedSize() const override { return 100; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.u32(0);
        w.u32(m_time);
        w.u32(m_time);
        // The movie's timescale, 90000 ticks a second. The video track uses the same one, and the
        // conversions in CBox_trak (movieTicks and the factor 90 for milliseconds) have to change
        // with it.
        w.u32(90000);
        w.u32(m_duration);
        w.u32(0x10000);
        w.u16(0x0100);
        w.u16(0);
        w.u32(0);
        w.u32(0);
        w.matrix();
        w.zeros(24);
        w.u32(m_nextTrackId);
        return w.count();
    }

private:
    uint32_t m_time;
};

// The track header. Setup takes the ID, flags, time, picture size and volume once, while the
// duration is public because CBox_trak sets it again at each UpdateSize.
class CBox_tkhd : public CBox {
public:
    explicit CBox_tkhd(int flavour) : CBox(8, flavour) {}
    void Setup(int kind, const void* record) override
    {
        if (record == nullptr || m_setUp) {
            return;
        }
        m_setUp = true;
        // Auxiliary data gets flags 0, which leaves the track not enabled, so players do not try
        // to present it. Picture and sound tracks have the enabled bit set among the four.
        m_flags = kind == trackData ? 0 : 15;
        m_time = static_cast<uint32_t>(Mp4Time());
        // The kind serves as the track ID, so an ID stays the same whichever other tracks exist.
        // CBox_moov derives the next free ID from this.
        m_trackId = static_cast<uint32_t>(kind);
        if (kind == trackVideo) {
            const Mp4VideoSetup* video = static_cast<const Mp4VideoSetup*>(record);
            m_width = video->width;
            m_height = video->height;
        } else if (kind == trackAudio) {
            m_volume = 0x0100;
        }
    }
    uint32_t m_duration = 0;

protected:
    uint32_t FixedSize() const override { return 84; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.u8(0);
        w.u24(m_flags);
        w.u32(m_time);
        w.u32(m_time);
        w.u32(m_trackId);
        w.u32(0);
        w.u32(m_duration);
        w.zeros(12);
        w.u16(m_volume);
        w.u16(0);
        w.matrix();
        // Width and height are 16.16 fixed point here, unlike the plain 16-bit values in the
        // sample entry: 1920 is written as 0x07800000.
        w.u32(m_width * 65536);
        w.u32(m_height * 65536);
        return w.count();
    }

private:
    uint32_t m_flags = 0;
    uint32_t m_time = 0;
    uint32_t m_trackId = 0;
    uint32_t m_volume = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
};

class CBox_mdhd : public CBox {
public:
    explicit CBox_mdhd(int flavour) : CBox(10, flavour), m_time(static_cast<uint32_t>(Mp4Time())) {}
    // The timescale comes from CBox_trak::Setup and the duration from its UpdateSize. The duration
    // counts in this timescale, while mvhd and tkhd count in the movie's.
    uint32_t m_timescale = 0;
    uint32_t m_duration = 0;

protected:
    uint32_t FixedSize() const override { return 24; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.u32(0);
        w.u32(m_time);
        w.u32(m_time);
        w.u32(m_timescale);
        w.u32(m_duration);
        w.u16(0x55C4);
        w.u16(0);
        return w.count();
    }

private:
    uint32_t m_time;
};

class CBox_hdlr : public CBox {
public:
    explicit CBox_hdlr(int flavour) : CBox(11, flavour) {}
    void Setup(int kind, const void* record) override
    {
        if (record == nullptr || m_setUp) {
            return;
        }
        m_setUp = true;
        m_handler = kind == trackVideo ? "vide" : kind == trackAudio ? "soun" : "VXAV";
        m_name = kind == trackVideo ? "VideoHandler" : kind == trackAudio ? "SoundHandler" : "VXAVExtHandler";
    }

protected:
    // 25 is the 24 bytes of fields before the name plus the name's closing zero, which WriteFixed
    // writes by copying strlen + 1 bytes. For VideoHandler the sum is 37.
    uint32_t FixedSize() const override { return 25 + static_cast<uint32_t>(strlen(m_name)); }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.u32(0);
        w.u32(0);
        w.type(m_handler);
        w.zeros(12);
        w.bytes(m_name, static_cast<uint32_t>(strlen(m_name)) + 1);
        return w.count();
    }

private:
    // Four explicit zeros, because type() reads four characters whatever the string holds; an
    // empty literal would have one byte to read.
    const char* m_handler = "\0\0\0\0";
    const char* m_name = "";
};

// "url ": version 0, flags 1: the media data is in this file.
class CBox_url : public CBox {
public:
    explicit CBox_url(int flavour) : CBox(24, flavour) {}

protected:
    uint32_t FixedSize() const override { return 4; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.u32(1);
        return w.count();
    }
};

// Video media header: version 0, flags 1, graphics mode and colour 0.
class CBox_vmhd : public CBox {
public:
    explicit CBox_vmhd(int flavour) : CBox(13, flavour) {}

protected:
    uint32_t FixedSize() const override { return 12; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.u32(1);
        w.zeros(8);
        return w.count();
    }
};

// Sound media header: FullBox 0, balance and reserved 0.
class CBox_smhd : public CBox {
public:
    explicit CBox_smhd(int flavour) : CBox(14, flavour) {}

protected:
    uint32_t FixedSize() const override { return 8; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.zeros(8);
        return w.count();
    }
};

// The original format of a MOV sound description: "mp4a".
class CBox_frma : public CBox {
public:
    explicit CBox_frma(int flavour) : CBox(34, flavour) {}

protected:
    uint32_t FixedSize() const override { return 4; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.type("mp4a");
        return w.count();
    }
};

// Declares one data reference, the url box added here. The sample entries name it by index 1, so
// both have to change together if another reference is added.
class CBox_dref : public CBox {
public:
    explicit CBox_dref(int flavour) : CBox(23, flavour) { AddChild(new (std::nothrow) CBox_url(flavour)); }

protected:
    uint32_t FixedSize() const override { return 8; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.u32(0);
        w.u32(1);
        return w.count();
    }
};

class CBox_dinf : public CBox {
public:
    explicit CBox_dinf(int flavour) : CBox(15, flavour) { AddChild(new (std::nothrow) CBox_dref(flavour)); }
};

// ---- sample entries and their configuration boxes

class CBox_avcC : public CBox {
public:
    explicit CBox_avcC(int flavour) : CBox(27, flavour) {}
    // Takes the parameter sets from the body in the setup record, so that body should be a picture
    // that carries them. Later calls do nothing, and the sets from the first one stay for the
    // whole track.
    void Setup(int, const void* record) override
    {
        if (record == nullptr || m_setUp) {
            return;
        }
        m_setUp = true;
        const Mp4VideoSetup* video = static_cast<const Mp4VideoSetup*>(record);
        m_spsLength = ExtractSps(video->body, video->bodyLength, m_sps, sizeof(m_sps));
        m_ppsLength = ExtractPps(video->body, video->bodyLength, m_pps, sizeof(m_pps));
        // Byte 0 of the parameter set is its NAL unit header; profile, compatibility and level
        // follow in bytes 1 to 3. With fewer than four bytes the member defaults 77, 64 and 30 are
        // written instead.
        if (m_spsLength >= 4) {
            m_profile = m_sps[1];
            m_compatibility = m_sps[2];
            m_level = m_sps[3];
        }
    }

protected:
    uint32_t FixedSize() const override { return 11 + m_spsLength + m_ppsLength; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.u8(1);
        w.u8(m_profile);
        w.u8(m_compatibility);
        w.u8(m_level);
        // The low two bits hold the size of the NAL length fields minus one. They are 3 here, so
        // samples must carry 4-byte lengths before their NAL units, not start codes.
        w.u8(0xFF);
        w.u8(0xE0 | (m_spsLength > 0 ? 1 : 0));
        w.u16(m_spsLength);
        w.bytes(m_sps, m_spsLength);
        w.u8(m_ppsLength > 0 ? 1 : 0);
        w.u16(m_ppsLength);
        w.bytes(m_pps, m_ppsLength);
        return w.count();
    }

private:
    uint8_t m_sps[256] = {};
    uint8_t m_pps[256] = {};
    uint32_t m_spsLength = 0;
    uint32_t m_ppsLength = 0;
    uint32_t m_profile = 77;
    uint32_t m_compatibility = 64;
    uint32_t m_level = 30;
};

// The elementary stream descriptor for MPEG-4 video and for sound. Sound gets its configuration
// bytes in Setup, or none, while video gets them from the stream through AddSample, so the size of
// this box can change after samples have come.
class CBox_esds : public CBox {
public:
    CBox_esds(int flavour, SGAllocator allocator) : CBox(30, flavour), m_config(3145728, allocator) {}
    void Setup(int kind, const void* record) override
    {
        if (record == nullptr || m_setUp) {
            return;
        }
        m_setUp = true;
        if (kind == trackVideo) {
            m_esId = 1;
            m_objectType = 0x20;
            m_streamType = 0x11;
            return;
        }
        const Mp4AudioSetup* audio = static_cast<const Mp4AudioSetup*>(record);
        m_esId = 2;
        m_streamType = 0x15;
        if (audio->encodeType == 31) {
            m_objectType = 0x69;
            return;
        }
        m_objectType = 0x40;
        int32_t index = AacRateIndex(audio->sampleRate);
        if (index >= 0) {
            // Packs the 2-byte AAC configuration: five bits of object type 2, four bits of rate
            // index and four bits of channel count. Rate index 4 with two channels gives 0x12
            // 0x10: the upper three index bits land in the first byte, the lowest one tops the
            // second. An unknown rate gives a negative index, and the descriptor goes out without
            // a configuration.
            uint8_t config[2] = {static_cast<uint8_t>(0x10 | (index >> 1)),
                                 static_cast<uint8_t>((index << 7) | ((audio->channels << 3) & 0x7F))};
            m_config.Append(config, 2);
        }
    }
    void AddSample(int kind, Mp4SampleInfo& sample) override;

protected:
    uint32_t FixedSize() const override
    {
        // 23 counts what surrounds the decoder descriptor's body: 4 for version and flags, 5 for
        // the outer head, 3 for ID and flags, 5 for the decoder head and 6 for the closing
        // descriptor. An AAC track with 2 configuration bytes has 23 + 20 = 43.
        return 23 + decoderLength();
    }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        uint32_t n = m_config.Length();
        CWriter w(buffer);
        w.u32(0);
        w.u8(0x03);
        // The outer length leaves out its own tag and length bytes: 3 for ID and flags, 5 for the
        // decoder head, the decoder body and 6 for the closing descriptor, hence the 14.
        w.descriptorLength(decoderLength() + 14);
        w.u16(m_esId);
        w.u8(0x10);
        w.u8(0x04);
        w.descriptorLength(decoderLength());
        w.u8(m_objectType);
        w.u8(m_streamType);
        w.zeros(11);
        if (n > 0) {
            w.u8(0x05);
            w.descriptorLength(n);
            w.bytes(m_config.Data(), n);
        }
        w.u8(0x06);
        w.descriptorLength(1);
        w.u8(0x02);
        return w.count();
    }

private:
    // The body has 13 fixed bytes. A configuration adds a 5-byte head and its own length, so 2
    // bytes give 20; when there is none the inner descriptor is left out altogether.
    uint32_t decoderLength() const { return m_config.Length() > 0 ? 18 + m_config.Length() : 13; }

    // Sized by the configuration it holds.
    CSGBuffer m_config;
    uint32_t m_esId = 0;
    uint32_t m_objectType = 0;
    uint32_t m_streamType = 0;
};

// Moves the MPEG-4 video configuration from the front of a key picture into the descriptor and
// trims it off the sample. This works because stsd comes before stsz in CBox_stbl: the size table
// then records the trimmed length.
void CBox_esds::AddSample(int kind, Mp4SampleInfo& sample)
{
    if (kind != trackVideo || sample.subType != 0 || sample.length < 4) {
        return;
    }
    const uint8_t* data = sample.data;
    // Stopping four bytes short keeps codeAt, which reads four bytes from its index, inside the
    // sample. A sample of exactly four bytes gives 0, so both loops are skipped and it stays as it
    // is.
    uint32_t limit = sample.length - 4;
    auto codeAt = [data](uint32_t i) { return data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 ? data[i + 3] : -1; };
    uint32_t first = 0;
    for (; first < limit; ++first) {
        int code = codeAt(first);
        if (code == 0x00 || code == 0x01 || code == 0x20 || code == 0xB0 || code == 0xB2 || code == 0xB3
            || code == 0xB5) {
            break;
        }
    }
    // The configuration runs up to the group of planes or the first plane;
    // a group header belongs to the stream, and a key frame without an object
    // layer header carries no configuration to replace the last one with.
    bool hasLayer = false;
    // Starts at the first header itself, so a sample that opens with a group header ends here with
    // nothing found and is left untouched. If the first plane starts at offset 46 and a layer
    // header came before it, n is 46 and the sample then begins at the plane.
    uint32_t end = first;
    for (; end < limit; ++end) {
        int code = codeAt(end);
        if (code == 0xB3 || code == 0xB6) {
            break;
        }
        hasLayer = hasLayer || (code >= 0x20 && code <= 0x2F);
    }
    if (first >= limit || !hasLayer) {
        return;
    }
    uint32_t n = end < limit ? end - first : 0;
    // Clears the old configuration first so that the new one replaces it. The box ends up with the
    // configuration from the last key picture that had one, not a chain of them.
    m_config.Reset();
    if (m_config.Append(data + first, n) != CSGBuffer::ok) {
        // Without room for the configuration the sample keeps it in band.
        return;
    }
    sample.data += n;
    sample.length -= n;
}

// What the visual sample entries share (78 bytes before any child): six
// zero bytes, data reference index 1, sixteen zero bytes, width, height, 72
// dpi both ways, frame count 1, an empty compressor name, depth 0x0018 and
// pre-defined -1.
class CBox_visual : public CBox {
public:
    // The sample entry has 16-bit size fields, so the values are cut to 16 bits here; the track
    // header keeps the full numbers.
    CBox_visual(int typeIndex, int flavour, uint32_t width, uint32_t height)
        : CBox(typeIndex, flavour), m_width(width & 0xFFFF), m_height(height & 0xFFFF)
    {
    }

protected:
    uint32_t FixedSize() const override { return 78; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.zeros(6);
        w.u16(1);
        w.zeros(16);
        w.u16(m_width);
        w.u16(m_height);
        w.u32(0x480000);
        w.u32(0x480000);
        w.u32(0);
        w.u16(1);
        w.zeros(32);
        w.u16(0x0018);
        w.u16(0xFFFF);
        return w.count();
    }

private:
    uint32_t m_width;
    uint32_t m_height;
};

// H.264: the visual entry and its avcC.
class CBox_avc1 : public CBox_visual {
public:
    CBox_avc1(int flavour, const Mp4VideoSetup& video) : CBox_visual(26, flavour, video.width, video.height)
    {
        AddChild(new (std::nothrow) CBox_avcC(flavour));
    }
};

// MPEG-4 Part 2: the visual entry and its esds.
class CBox_mp4v : public CBox_visual {
public:
    CBox_mp4v(int flavour, const Mp4VideoSetup& video, SGAllocator allocator)
        : CBox_visual(28, flavour, video.width, video.height)
    {
        AddChild(new (std::nothrow) CBox_esds(flavour, allocator));
    }
};

// Motion JPEG: the visual entry alone.
class CBox_jpeg : public CBox_visual {
public:
    CBox_jpeg(int flavour, const Mp4VideoSetup& video) : CBox_visual(32, flavour, video.width, video.height) {}
};

// The auxiliary-data entry (77 bytes): the visual entry with width and
// height 0 and a single byte 0xFF as its last field.
class CBox_VXAV : public CBox_visual {
public:
    explicit CBox_VXAV(int flavour) : CBox_visual(31, flavour, 0, 0) {}

protected:
    uint32_t FixedSize() const override { return 77; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CBox_visual::WriteFixed(buffer);
        buffer[76] = 0xFF;
        return 77;
    }
};

// Plays two parts told apart by m_inner: the sound sample entry with its children, and a 4-byte
// box inside the MOV wave. The inner one adds no children, which ends the chain of entry, wave and
// inner mp4a.
class CBox_mp4a : public CBox {
public:
    // The sound entry of an AAC or Layer II track.
    CBox_mp4a(int flavour, const Mp4AudioSetup& audio, SGAllocator allocator);
    // The inner "mp4a" of a MOV sound description: one u32 0.
    explicit CBox_mp4a(int flavour) : CBox(29, flavour), m_inner(true) {}

protected:
    // MOV flavours use the longer sound description: the 28 bytes shared with MP4 and four more
    // 32-bit fields, 44 in all. WriteFixed chooses by the same flavour test.
    uint32_t FixedSize() const override { return m_inner ? 4 : isMovFlavour(m_flavour) ? 44 : 28; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        if (m_inner) {
            w.u32(0);
            return w.count();
        }
        bool mov = isMovFlavour(m_flavour);
        w.zeros(6);
        w.u16(1);
        w.u16(mov ? 1 : 0);
        w.u16(0);
        w.u32(0);
        w.u16(m_audio.channels);
        w.u16(m_audio.bitsPerSample);
        w.u16(mov ? 0xFFFE : 0);
        w.u16(0);
        w.u32((m_audio.sampleRate & 0xFFFF) << 16);
        if (mov) {
            w.u32(1024);
            w.u32(0);
            w.u32(0);
            w.u32(2);
        }
        return w.count();
    }

private:
    Mp4AudioSetup m_audio {};
    bool m_inner = false;
};

// The MOV sound description: frma, the inner mp4a, esds.
class CBox_wave : public CBox {
public:
    CBox_wave(int flavour, SGAllocator allocator) : CBox(33, flavour)
    {
        AddChild(new (std::nothrow) CBox_frma(flavour));
        AddChild(new (std::nothrow) CBox_mp4a(flavour));
        AddChild(new (std::nothrow) CBox_esds(flavour, allocator));
    }
};

// Defined after CBox_wave because the two classes create each other: the entry needs the complete
// wave class, and wave needs the inner constructor declared above it.
CBox_mp4a::CBox_mp4a(int flavour, const Mp4AudioSetup& audio, SGAllocator allocator)
    : CBox(29, flavour), m_audio(audio)
{
    if (isMovFlavour(flavour)) {
        AddChild(new (std::nothrow) CBox_wave(flavour, allocator));
    } else {
        AddChild(new (std::nothrow) CBox_esds(flavour, allocator));
    }
}

// The sample description. Its entry cannot be made in the constructor, since the class depends on
// the codec in the setup record.
class CBox_stsd : public CBox {
public:
    CBox_stsd(int flavour, SGAllocator allocator) : CBox(17, flavour), m_allocator(allocator) {}
    void Setup(int kind, const void* record) override
    {
        if (record == nullptr || m_setUp) {
            return;
        }
        m_setUp = true;
        CBox* entry = nullptr;
        if (kind == trackVideo) {
            const Mp4VideoSetup& video = *static_cast<const Mp4VideoSetup*>(record);
            if (video.encodeType == 1) {
                entry = new (std::nothrow) CBox_mp4v(m_flavour, video, m_allocator);
            } else if (video.encodeType == 2 || video.encodeType == 4) {
                entry = new (std::nothrow) CBox_avc1(m_flavour, video);
            } else if (video.encodeType == 3) {
                entry = new (std::nothrow) CBox_jpeg(m_flavour, video);
            }
        } else if (kind == trackAudio) {
            entry = new (std::nothrow) CBox_mp4a(m_flavour, *static_cast<const Mp4AudioSetup*>(record), m_allocator);
        } else if (kind == trackData) {
            entry = new (std::nothrow) CBox_VXAV(m_flavour);
        }
        // The entry has to be in the tree before the call below, which carries the record on to
        // its avcC or esds. For an encode type with no entry class the pointer is null and nothing
        // is added.
        AddChild(entry);
        CBox::Setup(kind, record);
    }

protected:
    uint32_t FixedSize() const override { return 8; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.u32(0);
        w.u32(1);
        return w.count();
    }

private:
    SGAllocator m_allocator;
};

// ---- sample tables

class CBox_stts : public CBox {
public:
    explicit CBox_stts(int flavour) : CBox(18, flavour) {}
    void Setup(int kind, const void* record) override
    {
        if (record == nullptr || m_setUp) {
            return;
        }
        m_setUp = true;
        if (kind == trackVideo) {
            uint32_t rate = static_cast<const Mp4VideoSetup*>(record)->frameRate;
            // Ticks of the 90000 timescale for one picture: 25 a second gives 3600, 30 gives 3000.
            // The division drops any remainder, and a rate of 0 gives 0, which makes the track's
            // duration 0.
            m_delta = rate != 0 ? 90000 / rate : 0;
        } else if (kind == trackAudio) {
            uint32_t type = static_cast<const Mp4AudioSetup*>(record)->encodeType;
            // Sound is timed in its own sampling rate, so the delta is the samples in one coded
            // frame. This needs each AddSample call to bring one frame.
            m_delta = type == 26 ? 1024 : type == 31 ? 1152 : 0;
        }
    }
    void AddSample(int, Mp4SampleInfo&) override { ++m_count; }
    uint64_t Duration() const { return uint64_t(m_delta) * m_count; }
    uint32_t Delta() const { return m_delta; }

protected:
    uint32_t FixedSize() const override { return 16; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.u32(0);
        w.u32(1);
        w.u32(m_count);
        w.u32(m_delta);
        return w.count();
    }

private:
    uint32_t m_count = 0;
    uint32_t m_delta = 0;
};

// Composition offsets of video that arrives in decode order with its
// presentation times (B-frames). Each sample's place in presentation order is
// counted against its neighbours within a short window, so that gaps and
// restarts of the source clock do not leak into the file's timing, which stays
// one frame per sample. Present only once a sample came out of order.
class CBox_ctts : public CBox {
public:
    CBox_ctts(int flavour, SGAllocator allocator) : CBox(36, flavour), m_shifts(allocator) {}
    void Setup(int kind, const void* record) override
    {
        if (record == nullptr || m_setUp || kind != trackVideo) {
            return;
        }
        m_setUp = true;
        m_video = true;
        uint32_t rate = static_cast<const Mp4VideoSetup*>(record)->frameRate;
        // The same formula as in CBox_stts, and it has to stay the same: composition offsets are
        // added to decode times that are multiples of that delta.
        m_delta = rate != 0 ? 90000 / rate : 0;
        // The largest lead in time that still counts as reordering: sixteen picture lengths,
        // rounded up. At 25 a second that is 16 * 41 = 656 ms; a larger jump is taken as a break
        // in the source clock. A rate of 0 makes it 0, so no sample counts as reordered.
        m_maxGapMs = rate != 0 ? window * (1000 / rate + 1) : 0;
    }
    bool Reserve(int kind, bool) override { return kind != trackVideo || !m_video || m_shifts.Reserve(m_shifts.Count() + 1); }
    void AddSample(int kind, Mp4SampleInfo& sample) override
    {
        if (kind != trackVideo || !m_video) {
            return;
        }
        uint32_t n = m_shifts.Count();
        int8_t own = 0;
        // A sample without a time tells nothing of the order.
        uint32_t first = sample.timestamp == 0 ? n : n > window ? n - window : 0;
        // Decode order with times 40, 160, 80, 120 gives shifts 0, 2, -1, -1: the third and fourth
        // samples each push the second one place later and move themselves one earlier. At most
        // sixteen neighbours are compared in each direction, so a shift lies between -16 and 16
        // and fits int8_t.
        for (uint32_t j = first; j < n; ++j) {
            if (m_times[j % window] == 0) {
                continue;
            }
            // Unsigned subtraction read as signed, so the order still comes out right when the
            // 32-bit millisecond count wraps between two samples.
            int32_t later = static_cast<int32_t>(m_times[j % window] - sample.timestamp);
            if (later > 0 && static_cast<uint32_t>(later) <= m_maxGapMs) {
                // j comes after this sample in presentation order.
                ++m_shifts[j];
                --own;
                m_reordered = true;
            }
        }
        m_shifts.Push(own);
        // Stored after the loop because this slot still holds the time of the sample sixteen
        // places back, the oldest one the loop compares.
        m_times[n % window] = sample.timestamp;
    }
    bool Present() const override { return m_reordered; }
    // The offset that makes every composition offset non-negative, in ticks.
    uint32_t Lead() const
    {
        int32_t lead = 0;
        // Finds the most negative shift. For shifts 0, 2, -1, -1 the lead is one picture, and the
        // offsets become 1, 3, 0, 0 pictures; added to decode places 0 to 3 they show the samples
        // at 1, 4, 2 and 3. The edit list then skips that first picture length.
        for (uint32_t i = 0; i < m_shifts.Count(); ++i) {
            lead = m_shifts[i] < -lead ? -m_shifts[i] : lead;
        }
        return static_cast<uint32_t>(lead) * m_delta;
    }

protected:
    // Eight bytes for each sample, as equal neighbours are not merged into runs. The count matches
    // stts because every video sample after Setup pushes one shift, zero included.
    uint32_t FixedSize() const override { return 8 + 8 * m_shifts.Count(); }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        int32_t lead = static_cast<int32_t>(Lead());
        CWriter w(buffer);
        w.u32(0);
        w.u32(m_shifts.Count());
        for (uint32_t i = 0; i < m_shifts.Count(); ++i) {
            w.u32(1);
            w.u32(static_cast<uint32_t>(m_shifts[i] * static_cast<int32_t>(m_delta) + lead));
        }
        return w.count();
    }

private:
    enum { window = 16 };
    CSampleTable<int8_t> m_shifts;
    uint32_t m_times[window] = {};
    uint32_t m_delta = 0;
    uint32_t m_maxGapMs = 0;
    bool m_video = false;
    bool m_reordered = false;
};

// The list of pictures a player can start from. It is present for video alone; a track without
// this box has all its samples treated as sync samples, which suits sound.
class CBox_stss : public CBox {
public:
    CBox_stss(int flavour, SGAllocator allocator) : CBox(21, flavour), m_numbers(allocator) {}
    void Setup(int kind, const void* record) override
    {
        if (record != nullptr && kind == trackVideo) {
            m_video = true;
        }
    }
    bool Present() const override { return m_video; }
    bool Reserve(int kind, bool key) override
    {
        return kind != trackVideo || !m_video || !key || m_numbers.Reserve(m_numbers.Count() + 1);
    }
    void AddSample(int kind, Mp4SampleInfo& sample) override
    {
        // Counted before the key test so that other pictures count too, and so that the first
        // sample is number 1, as the table requires.
        ++m_sampleNumber;
        if (kind == trackVideo && m_video && isKeySubType(sample.subType)) {
            m_numbers.Push(m_sampleNumber);
        }
    }

protected:
    uint32_t FixedSize() const override { return 8 + 4 * m_numbers.Count(); }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.u32(0);
        w.u32(m_numbers.Count());
        for (uint32_t i = 0; i < m_numbers.Count(); ++i) {
            w.u32(m_numbers[i]);
        }
        return w.count();
    }

private:
    CSampleTable<uint32_t> m_numbers;
    uint32_t m_sampleNumber = 0;
    bool m_video = false;
};

// A single run says that each chunk holds one sample and uses the first description. The offset
// tables rely on this: they get one entry per sample, so grouping samples into chunks would mean
// changing both.
class CBox_stsc : public CBox {
public:
    explicit CBox_stsc(int flavour) : CBox(20, flavour) {}

protected:
    uint32_t FixedSize() const override { return 20; }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.u32(0);
        w.u32(1);
        w.u32(1);
        w.u32(1);
        w.u32(1);
        return w.count();
    }
};

class CBox_stsz : public CBox {
public:
    CBox_stsz(int flavour, SGAllocator allocator) : CBox(19, flavour), m_sizes(allocator) {}
    bool Reserve(int, bool) override { return m_sizes.Reserve(m_sizes.Count() + 1); }
    // Records the length as earlier boxes left it, after CBox_trak has cut the ADTS head and esds
    // the video configuration. It has to match the bytes stored in mdat, so the caller should
    // write what the sample describes after AddSample.
    void AddSample(int, Mp4SampleInfo& sample) override { m_sizes.Push(sample.length); }

protected:
    uint32_t FixedSize() const override { return 12 + 4 * m_sizes.Count(); }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.u32(0);
        w.u32(0);
        w.u32(m_sizes.Count());
        for (uint32_t i = 0; i < m_sizes.Count(); ++i) {
            w.u32(m_sizes[i]);
        }
        return w.count();
    }

private:
    CSampleTable<uint32_t> m_sizes;
};

// ---- chunk offsets: the tables keep their entries big-endian in the growable
// buffer, ready to be written.

namespace {

// Derives the entry count from the bytes held: 12 bytes of 4-byte entries are 3. The entries can
// be copied in one go because they were stored big-endian.
uint32_t writeOffsetTable(uint8_t* buffer, const CSGBuffer& offsets, uint32_t entrySize)
{
    CWriter w(buffer);
    w.u32(0);
    w.u32(offsets.Length() / entrySize);
    w.bytes(offsets.Data(), offsets.Length());
    return w.count();
}

} // namespace

CBox_stco::CBox_stco(int flavour, SGAllocator allocator) : CBox(22, flavour), m_offsets(0x7FFFFFF0u, allocator) {}

bool CBox_stco::Reserve(int, bool)
{
    // Asks for the 4 bytes of the entry that AddSample will append. AddSample does not look at the
    // result of Append, so this call has to succeed first.
    return m_offsets.Reserve(4) == CSGBuffer::ok;
}

void CBox_stco::AddSample(int, Mp4SampleInfo& sample)
{
    uint8_t entry[4];
    // Keeps the low 32 bits of the offset. Files whose offsets go past 4 GiB need a 64-bit
    // flavour, for which CBox_stbl makes a co64 table instead.
    WriteBE32(entry, static_cast<uint32_t>(sample.chunkOffset));
    m_offsets.Append(entry, 4);
}

uint32_t CBox_stco::WriteFixed(uint8_t* buffer)
{
    return writeOffsetTable(buffer, m_offsets, 4);
}

CBox_co64::CBox_co64(int flavour, SGAllocator allocator) : CBox(35, flavour), m_offsets(0x7FFFFFF0u, allocator) {}

bool CBox_co64::Reserve(int, bool)
{
    return m_offsets.Reserve(8) == CSGBuffer::ok;
}

void CBox_co64::AddSample(int, Mp4SampleInfo& sample)
{
    AddOffset(sample.chunkOffset);
}

void CBox_co64::AddOffset(uint64_t offset)
{
    uint8_t entry[8];
    WriteBE64(entry, offset);
    m_offsets.Append(entry, 8);
}

uint32_t CBox_co64::WriteFixed(uint8_t* buffer)
{
    return writeOffsetTable(buffer, m_offsets, 8);
}

class CBox_stbl : public CBox {
public:
    CBox_stbl(int flavour, SGAllocator allocator) : CBox(16, flavour)
    {
        // The sample description goes first for a reason beyond layout: its esds may shorten a
        // video sample, and stsz further down must see the shortened length.
        AddChild(new (std::nothrow) CBox_stsd(flavour, allocator));
        AddChild(m_stts = new (std::nothrow) CBox_stts(flavour));
        // Without composition offsets B-frame streams play in decode order: pictures shown out of order.
        AddChild(m_ctts = new (std::nothrow) CBox_ctts(flavour, allocator));
        AddChild(new (std::nothrow) CBox_stss(flavour, allocator));
        AddChild(new (std::nothrow) CBox_stsc(flavour));
        AddChild(new (std::nothrow) CBox_stsz(flavour, allocator));
        if (is64BitFlavour(flavour)) {
            AddChild(new (std::nothrow) CBox_co64(flavour, allocator));
        } else {
            AddChild(new (std::nothrow) CBox_stco(flavour, allocator));
        }
    }
    CBox_stts* m_stts = nullptr;
    CBox_ctts* m_ctts = nullptr;
};

class CBox_minf : public CBox {
public:
    CBox_minf(int flavour, SGAllocator allocator) : CBox(12, flavour), m_allocator(allocator) {}
    // The children are made here, not in the constructor, because the media header that leads them
    // depends on the kind. Until then m_stbl is null, and CBox_trak checks for that.
    void Setup(int kind, const void* record) override
    {
        if (record == nullptr || m_setUp) {
            return;
        }
        m_setUp = true;
        // The media header comes first, then dinf and stbl.
        if (kind == trackVideo) {
            AddChild(new (std::nothrow) CBox_vmhd(m_flavour));
        } else if (kind == trackAudio) {
            AddChild(new (std::nothrow) CBox_smhd(m_flavour));
        }
        AddChild(new (std::nothrow) CBox_dinf(m_flavour));
        AddChild(m_stbl = new (std::nothrow) CBox_stbl(m_flavour, m_allocator));
        CBox::Setup(kind, record);
    }
    CBox_stbl* m_stbl = nullptr;

private:
    SGAllocator m_allocator;
};

// The edit list: an empty edit while the track has not begun, then the
// media from a media time on. Durations in the movie's timescale, the media
// time in the track's.
class CBox_elst : public CBox {
public:
    explicit CBox_elst(int flavour) : CBox(38, flavour) {}
    uint32_t m_emptyDuration = 0;
    uint32_t m_mediaTime = 0;
    uint32_t m_duration = 0;

protected:
    // 20 bytes with one edit and 32 with two. The size follows m_emptyDuration, so that field must
    // be settled before sizes are worked out.
    uint32_t FixedSize() const override { return 8 + 12 * (m_emptyDuration != 0 ? 2 : 1); }
    uint32_t WriteFixed(uint8_t* buffer) override
    {
        CWriter w(buffer);
        w.u32(0);
        w.u32(m_emptyDuration != 0 ? 2 : 1);
        if (m_emptyDuration != 0) {
            w.u32(m_emptyDuration);
            // A media time of -1 marks the edit as empty: for its duration the track presents
            // nothing.
            w.u32(0xFFFFFFFF);
            w.u32(0x10000);
        }
        w.u32(m_duration);
        w.u32(m_mediaTime);
        w.u32(0x10000);
        return w.count();
    }
};

// Present when the track's presentation does not begin with its first
// sample at 0: video whose composition offsets lead it (B-frames), AAC
// whose first 1024 samples are its encoder's priming, sound that starts
// after or before the pictures.
class CBox_edts : public CBox {
public:
    explicit CBox_edts(int flavour) : CBox(37, flavour) { AddChild(m_elst = new (std::nothrow) CBox_elst(flavour)); }
    CBox_elst* m_elst = nullptr;
    bool m_needed = false;
    bool Present() const override { return m_needed && m_elst != nullptr; }
};

class CBox_mdia : public CBox {
public:
    CBox_mdia(int flavour, SGAllocator allocator) : CBox(9, flavour)
    {
        AddChild(m_mdhd = new (std::nothrow) CBox_mdhd(flavour));
        AddChild(new (std::nothrow) CBox_hdlr(flavour));
        AddChild(m_minf = new (std::nothrow) CBox_minf(flavour, allocator));
    }
    CBox_mdhd* m_mdhd = nullptr;
    CBox_minf* m_minf = nullptr;
};

// One track with its timing. It turns source samples into what is stored, and derives the edits
// and durations from the sample tables at each UpdateSize. It counts as present once Setup has
// run, and until then it takes no samples.
class CBox_trak : public CBox {
public:
    CBox_trak(int flavour, SGAllocator allocator) : CBox(7, flavour)
    {
        AddChild(m_tkhd = new (std::nothrow) CBox_tkhd(flavour));
        // Without an edit list B-frame streams start late by their composition lead, AAC late by its priming.
        AddChild(m_edts = new (std::nothrow) CBox_edts(flavour));
        AddChild(m_mdia = new (std::nothrow) CBox_mdia(flavour, allocator));
    }
    void Setup(int kind, const void* record) override
    {
        if (record == nullptr || m_setUp) {
            return;
        }
        m_setUp = true;
        if (kind == trackVideo) {
            m_timescale = 90000;
        } else if (kind == trackAudio) {
            const Mp4AudioSetup* audio = static_cast<const Mp4AudioSetup*>(record);
            // One tick per sound sample, so the deltas of 1024 and 1152 need no conversion and no
            // rounding builds up over a long recording.
            m_timescale = audio->sampleRate;
            m_aac = audio->encodeType == 26;
            m_startMs = audio->startMs;
        } else if (kind == trackData) {
            m_timescale = static_cast<const Mp4DataSetup*>(record)->timescale;
        }
        CBox::Setup(kind, record);
        // Comes after the timescale is chosen above. The media header does not work it out from
        // the record itself, so without this line it would keep 0.
        if (m_mdia != nullptr && m_mdia->m_mdhd != nullptr) {
            m_mdia->m_mdhd->m_timescale = m_timescale;
        }
    }
    bool Present() const override { return m_setUp; }
    // Refuses a sample for a track that is not set up, where AddSample would silently ignore it.
    bool Reserve(int kind, bool key) override { return m_setUp && CBox::Reserve(kind, key); }
    void AddSample(int kind, Mp4SampleInfo& sample) override
    {
        if (!m_setUp) {
            return;
        }
        // Recognises an ADTS head: twelve sync bits set, and the lowest bit of the second byte
        // set, which means no checksum and so a head of 7 bytes. It is cut off because the stored
        // samples are raw AAC, described by the esds; the length test guards the bytes read here.
        if (m_aac && sample.length >= 7 && sample.data[0] == 0xFF && (sample.data[1] & 0xF1) == 0xF1) {
            // The 13-bit frame length, head included, is spread over three bytes: 2 bits, 8 bits
            // and 3 bits. With 0, 0x2E and 3 it is 46 * 8 + 3 = 371, leaving 364 bytes of sound
            // after the head; anything in the sample past that is dropped.
            uint32_t frameLength = (uint32_t(sample.data[3] & 0x03) << 11) | (uint32_t(sample.data[4]) << 3)
                | (sample.data[5] >> 5);
            // A header that claims less than itself or more than the frame
            // keeps what the frame has.
            uint32_t payload = frameLength >= 7 && frameLength <= sample.length ? frameLength - 7 : sample.length - 7;
            sample.data += 7;
            sample.length = payload;
        }
        CBox::AddSample(kind, sample);
    }
    void UpdateSize() override
    {
        uint64_t media = mediaDuration();
        if (m_mdia != nullptr && m_mdia->m_mdhd != nullptr) {
            m_mdia->m_mdhd->m_duration = static_cast<uint32_t>(media);
        }
        // Has to run before the two steps below. The edits decide the duration written to the
        // track header, whether edts is present, and whether elst takes 20 or 32 bytes.
        updateEdits();
        if (m_tkhd != nullptr) {
            m_tkhd->m_duration = MovieDuration();
        }
        CBox::UpdateSize();
    }
    // The presentation's length with its edits, in the movie's timescale.
    uint32_t MovieDuration() const
    {
        if (m_edts == nullptr || !m_edts->Present()) {
            return movieTicks(mediaDuration());
        }
        // With edits the length shown is the silent wait plus the part of the media that is
        // played. The two come from the last updateEdits call, and both already count in movie
        // ticks.
        return m_edts->m_elst->m_emptyDuration + m_edts->m_elst->m_duration;
    }

private:
    // AAC encoders put 1024 samples of priming before the first one given,
    // which ADTS does not tell; readers skip them by the edit list.
    enum { aacPriming = 1024 };

    uint32_t movieTicks(uint64_t media) const
    {
        // Converts from the track's timescale to the movie's: 480000 samples at 48000 Hz become
        // 900000 ticks, or 10 seconds. A timescale that is still 0 gives 0, not a division by it.
        return m_timescale != 0 ? static_cast<uint32_t>(double(media) / m_timescale * 90000) : 0;
    }
    // Chooses between two cases. Reordered video skips its composition lead and keeps its full
    // duration; sound skips its priming and any part before the pictures, or waits for them. A
    // track that needs neither leaves edts absent.
    void updateEdits()
    {
        if (m_edts == nullptr || m_edts->m_elst == nullptr) {
            return;
        }
        CBox_elst& list = *m_edts->m_elst;
        const uint64_t media = mediaDuration();
        CBox_stbl* table = stbl();
        if (table != nullptr && table->m_ctts != nullptr && table->m_ctts->Present()) {
            // Every sample is shown, from the first in presentation order.
            m_edts->m_needed = true;
            list.m_mediaTime = table->m_ctts->Lead();
            list.m_duration = movieTicks(media);
            return;
        }
        if (m_timescale != 0 && (m_aac || m_startMs != 0)) {
            // Sound that starts before the pictures loses its lead, sound
            // that starts after them waits in an empty edit.
            const uint64_t lead = m_startMs < 0 ? uint64_t(-int64_t(m_startMs)) * m_timescale / 1000 : 0;
            m_edts->m_needed = true;
            // The media time counts in sound samples. For AAC at 48000 Hz that starts 100 ms
            // before the pictures, the lead is 4800 and the media time 1024 + 4800 = 5824.
            list.m_mediaTime = static_cast<uint32_t>((m_aac ? aacPriming : 0) + lead);
            // Counts in movie ticks, 90 to the millisecond, unlike the media time above: sound
            // that starts 200 ms late waits 18000 ticks.
            list.m_emptyDuration = m_startMs > 0 ? static_cast<uint32_t>(m_startMs) * 90 : 0;
        }
        // The skipped part is not presented, so it comes off the duration: 100 AAC frames at 48000
        // Hz are 102400 samples, less 1024 of priming, or 190080 ticks. While the media is still
        // shorter than the skipped part, the result is 0 and does not wrap below it.
        list.m_duration = movieTicks(media > list.m_mediaTime ? media - list.m_mediaTime : 0);
    }
    CBox_stbl* stbl() const
    {
        // Null until the track is set up, since minf makes its stbl then, or when an allocation
        // failed; the callers treat that as an empty track.
        return m_mdia != nullptr && m_mdia->m_minf != nullptr ? m_mdia->m_minf->m_stbl : nullptr;
    }
    uint64_t mediaDuration() const
    {
        CBox_stbl* table = stbl();
        return table != nullptr && table->m_stts != nullptr ? table->m_stts->Duration() : 0;
    }

    CBox_tkhd* m_tkhd = nullptr;
    CBox_edts* m_edts = nullptr;
    CBox_mdia* m_mdia = nullptr;
    uint32_t m_timescale = 0;
    bool m_aac = false;
    int32_t m_startMs = 0;
};

// ---- moov

CBox_moov::CBox_moov(int flavour, SGAllocator allocator) : CBox(3, flavour)
{
    AddChild(m_mvhd = new (std::nothrow) CBox_mvhd(flavour));
    // Video, audio and auxiliary data, each written once set up.
    for (CBox_trak*& track : m_tracks) {
        AddChild(track = new (std::nothrow) CBox_trak(flavour, allocator));
    }
}

// Switches on the track for a kind, once: a second record for a track already present is ignored,
// so its first description stays. Null records and kinds outside the range are ignored too.
void CBox_moov::Setup(int kind, const void* record)
{
    if (record == nullptr || kind < trackVideo || kind > trackData) {
        return;
    }
    CBox_trak* track = m_tracks[kind - 1];
    if (track == nullptr || track->Present() || (kind == trackVideo && m_tracks[1] == nullptr)
        || (kind == trackData && m_tracks[1] == nullptr)) {
        return;
    }
    track->Setup(kind, record);
    ++m_trackCount;
    m_largestTrackId = kind > m_largestTrackId ? kind : m_largestTrackId;
    if (m_mvhd != nullptr) {
        // Track IDs are the kinds: count + 1 named the auxiliary track's own ID 3 when there is no sound track.
        m_mvhd->m_nextTrackId = static_cast<uint32_t>(m_largestTrackId + 1);
    }
    // Sizes are brought up to date here and after each AddSample, so GetSize can be asked at any
    // time between samples, for example to see how much room the moov needs.
    UpdateSize();
}

bool CBox_moov::Reserve(int kind, bool key)
{
    if (kind < trackVideo || kind > trackData) {
        return false;
    }
    CBox_trak* track = m_tracks[kind - 1];
    return track != nullptr && track->Reserve(kind, key);
}

// Goes straight to the track of this kind instead of using the base version, which would offer the
// sample to each child. That matters because stts and stsz count whatever reaches them without
// looking at the kind.
void CBox_moov::AddSample(int kind, Mp4SampleInfo& sample)
{
    if (kind < trackVideo || kind > trackData) {
        return;
    }
    CBox_trak* track = m_tracks[kind - 1];
    if (track != nullptr) {
        track->AddSample(kind, sample);
    }
    UpdateSize();
}

void CBox_moov::UpdateSize()
{
    uint32_t duration = 0;
    for (CBox_trak* track : m_tracks) {
        if (track != nullptr && track->Present()) {
            uint32_t movie = track->MovieDuration();
            duration = movie > duration ? movie : duration;
        }
    }
    if (m_mvhd != nullptr) {
        m_mvhd->m_duration = duration;
    }
    CBox::UpdateSize();
}

} // namespace StreamPackage
} // namespace Orvik
