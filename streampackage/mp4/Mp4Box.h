// The MP4/MOV box tree: one class per box, each knowing its size at all times
// so that the packager can place the index before it writes it. All fields
// big-endian.
#pragma once

#include <cstdint>

#include "streampackage/core/SGBuffer.h"

namespace Orvik {
namespace StreamPackage {

enum Mp4Flavour : int { flavourMp4 = 0, flavourMov = 1, flavourMp464 = 2, flavourMov64 = 3, flavourMp4NoSeek = 4 };
enum Mp4TrackKind : int { trackVideo = 1, trackAudio = 2, trackData = 3 };

struct Mp4VideoSetup {
    const uint8_t* body; // the first key frame
    uint32_t bodyLength;
    uint32_t width;
    uint32_t height;
    uint32_t frameRate;
    uint32_t encodeType;
};

struct Mp4AudioSetup {
    uint32_t encodeType;
    uint32_t channels;
    uint32_t bitsPerSample;
    uint32_t sampleRate;
    // Where the sound starts against the pictures, in milliseconds.
    int32_t startMs;
};

struct Mp4DataSetup {
    // The auxiliary-data track's media timescale.
    uint32_t timescale;
};

// Boxes may shorten a sample by moving data on and lowering length.
struct Mp4SampleInfo {
    const uint8_t* data;
    uint32_t length;
    int32_t subType;
    uint32_t timestamp; // milliseconds, presentation order of video samples
    uint64_t chunkOffset;
};

inline bool isMovFlavour(int flavour)
{
    return flavour == flavourMov || flavour == flavourMov64;
}

inline bool is64BitFlavour(int flavour)
{
    return flavour == flavourMp464 || flavour == flavourMov64;
}

class CBox {
public:
    CBox(int typeIndex, int flavour);
    virtual ~CBox();
    CBox(const CBox&) = delete;
    CBox& operator=(const CBox&) = delete;

    virtual void Setup(int kind, const void* record);
    virtual void AddSample(int kind, Mp4SampleInfo& sample);
    virtual void UpdateSize();
    virtual uint32_t Write(uint8_t* buffer);
    virtual uint32_t GetSize() const { return m_size; }
    virtual uint32_t WriteHeader(uint8_t* buffer);
    virtual uint32_t WriteData(uint8_t* buffer);

    // Boxes that exist only for some tracks or content are skipped while absent.
    virtual bool Present() const { return true; }
    // Makes room for one more sample in every table so that adding it cannot
    // fail half way; false leaves all tables as they were.
    virtual bool Reserve(int kind, bool key);

protected:
    // The payload bytes before the children.
    virtual uint32_t FixedSize() const { return 0; }
    virtual uint32_t WriteFixed(uint8_t*) { return 0; }
    // Takes ownership; a null child (allocation failed) is skipped.
    void AddChild(CBox* child);
    const char* Name() const;

    enum { maxChildren = 8 };
    CBox* m_children[maxChildren] = {};
    int m_childCount = 0;
    uint32_t m_size = 8;
    uint32_t m_payload = 0;
    int m_typeIndex;
    int m_flavour;
    bool m_setUp = false;
};

// A growable table of fixed-width entries: 2048 at first, doubling, its
// storage from the packager's hooks.
template <typename T>
class CSampleTable {
public:
    explicit CSampleTable(SGAllocator allocator) : m_allocator(allocator) {}
    ~CSampleTable() { m_allocator.Release(m_data, m_capacity * sizeof(T)); }
    CSampleTable(const CSampleTable&) = delete;
    CSampleTable& operator=(const CSampleTable&) = delete;

    bool Reserve(uint32_t count);
    // Only after a successful Reserve for this entry.
    void Push(T value) { m_data[m_count++] = value; }
    uint32_t Count() const { return m_count; }
    T& operator[](uint32_t i) { return m_data[i]; }
    const T& operator[](uint32_t i) const { return m_data[i]; }

private:
    SGAllocator m_allocator;
    T* m_data = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};

class CBox_ftyp : public CBox {
public:
    explicit CBox_ftyp(int flavour) : CBox(1, flavour) {}

protected:
    uint32_t FixedSize() const override { return isMovFlavour(m_flavour) ? 12 : 24; }
    uint32_t WriteFixed(uint8_t* buffer) override;
};

class CBox_free : public CBox {
public:
    explicit CBox_free(int flavour) : CBox(4, flavour) {}
    // The first argument is the payload size.
    void Setup(int payloadSize, const void*) override { m_freePayload = static_cast<uint32_t>(payloadSize); }

protected:
    uint32_t FixedSize() const override { return m_freePayload; }
    uint32_t WriteFixed(uint8_t* buffer) override;

private:
    uint32_t m_freePayload = 0;
};

class CBox_mdat : public CBox {
public:
    explicit CBox_mdat(int flavour) : CBox(2, flavour) {}
    using CBox::AddSample;
    void AddSample(uint32_t length);
    void UpdateSize() override;
    uint32_t WriteHeader(uint8_t* buffer) override;
    uint32_t WriteData(uint8_t*) override { return 0; }
    uint32_t Write(uint8_t* buffer) override { return WriteHeader(buffer); }
    // The bytes of the header: 16 with a 64-bit size.
    uint32_t HeaderSize() const { return is64BitFlavour(m_flavour) ? 16 : 8; }
    uint64_t Size64() const { return m_size64; }

private:
    uint64_t m_size64 = 16;
};

// Chunk offsets of the 32-bit flavours: the low 32 bits of each.
class CBox_stco : public CBox {
public:
    CBox_stco(int flavour, SGAllocator allocator);
    void AddSample(int kind, Mp4SampleInfo& sample) override;
    bool Reserve(int kind, bool key) override;

protected:
    uint32_t FixedSize() const override { return 8 + m_offsets.Length(); }
    uint32_t WriteFixed(uint8_t* buffer) override;

private:
    CSGBuffer m_offsets;
};

// Chunk offsets of the 64-bit flavours, whose media data may pass 4 GiB.
class CBox_co64 : public CBox {
public:
    CBox_co64(int flavour, SGAllocator allocator);
    void AddSample(int kind, Mp4SampleInfo& sample) override;
    bool Reserve(int kind, bool key) override;
    virtual void AddOffset(uint64_t offset);

protected:
    uint32_t FixedSize() const override { return 8 + m_offsets.Length(); }
    uint32_t WriteFixed(uint8_t* buffer) override;

private:
    CSGBuffer m_offsets;
};

class CBox_trak;
class CBox_mvhd;

class CBox_moov : public CBox {
public:
    CBox_moov(int flavour, SGAllocator allocator);
    void Setup(int kind, const void* record) override;
    void AddSample(int kind, Mp4SampleInfo& sample) override;
    void UpdateSize() override;
    bool Reserve(int kind, bool key) override;

private:
    CBox_mvhd* m_mvhd = nullptr;
    CBox_trak* m_tracks[3] = {};
    int m_trackCount = 0;
    int m_largestTrackId = 0;
};

} // namespace StreamPackage
} // namespace Orvik
