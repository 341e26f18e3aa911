// An exported byte block counted through VXTools::IReferable and shared
// through VXTools::CBaseReferablePtr. Not synchronised.
#pragma once

#include "vistrand/Export.h"
#include "vistrand/VXTools.h"

class VISTRAND_API CAutoBuffer : public VXTools::IReferable {
public:
    // A new buffer (count 0) filled by CopyBuf (copy true) or SetBuf (copy
    // false); null for a size of 0 or less or a failed fill.
    static CAutoBuffer* CreateBuffer(int size, void* data, bool copy);
    static CAutoBuffer* CreateBuffer(int size, const void* data);

    CAutoBuffer();
    // A copy owns a block of its own with the same bytes.
    CAutoBuffer(const CAutoBuffer& other);
    CAutoBuffer& operator=(const CAutoBuffer& other);
    ~CAutoBuffer() override;

    // Takes a block from malloc as its own, or with no data allocates size
    // zero bytes. 1, or 0 (and size 0) when the block cannot be had.
    int SetBuf(int size, void* data);
    // Copies size bytes into a block of its own followed by a 0 byte; with
    // no data keeps no block but records the size. 1, or 0 (and size 0).
    int CopyBuf(int size, const void* data);

    unsigned char* GetBuf() const;
    int BufferSize() const;

private:
    unsigned char* m_buf;
    int m_size;
};
