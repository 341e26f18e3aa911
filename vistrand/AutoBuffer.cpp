/*
 * Holds one block of C heap memory with its size and frees it on destruction. SetBuf takes over
 * the caller's pointer or allocates zeroed memory, while CopyBuf duplicates the bytes; creation
 * and copying both go through these two. Each returns 1 on success and 0 on failure.
 */
#include "vistrand/AutoBuffer.h"

#include <cstdlib>
#include <cstring>

namespace {

void freeBlock(unsigned char*& block, int& size)
{
    free(block);
    block = nullptr;
    size = 0;
}

} // namespace

CAutoBuffer* CAutoBuffer::CreateBuffer(int size, void* data, bool copy)
{
    if (size <= 0) {
        return nullptr;
    }
    CAutoBuffer* buffer = new CAutoBuffer;
    // Without copy the new object owns data, which must therefore come from malloc or its kin, as
    // free releases it.
    int filled = copy ? buffer->CopyBuf(size, data) : buffer->SetBuf(size, data);
    if (filled == 0) {
        delete buffer;
        return nullptr;
    }
    return buffer;
}

CAutoBuffer* CAutoBuffer::CreateBuffer(int size, const void* data)
{
    return CreateBuffer(size, const_cast<void*>(data), true);
}

CAutoBuffer::CAutoBuffer() : m_buf(nullptr), m_size(0) {}

CAutoBuffer::CAutoBuffer(const CAutoBuffer& other) : VXTools::IReferable(other), m_buf(nullptr), m_size(0)
{
    CopyBuf(other.m_size, other.m_buf);
}

CAutoBuffer& CAutoBuffer::operator=(const CAutoBuffer& other)
{
    if (this != &other) {
        CopyBuf(other.m_size, other.m_buf);
    }
    return *this;
}

CAutoBuffer::~CAutoBuffer()
{
    freeBlock(m_buf, m_size);
}

int CAutoBuffer::SetBuf(int size, void* data)
{
    // Handing back the block already held only changes the recorded size; freeing it first would
    // leave m_buf dangling.
    if (data != nullptr && data == m_buf) {
        m_size = size >= 0 ? size : 0;
        return size >= 0 ? 1 : 0;
    }
    freeBlock(m_buf, m_size);
    if (size < 0) {
        return 0;
    }
    if (data != nullptr) {
        m_buf = static_cast<unsigned char*>(data);
    } else {
        // Size 0 still allocates one byte, so success gives a non-null block.
        m_buf = static_cast<unsigned char*>(calloc(size > 0 ? size : 1, 1));
        if (m_buf == nullptr) {
            return 0;
        }
    }
    m_size = size;
    return 1;
}

// The new block is filled before the old one goes, so data may point into it.
int CAutoBuffer::CopyBuf(int size, const void* data)
{
    if (size < 0) {
        freeBlock(m_buf, m_size);
        return 0;
    }
    unsigned char* block = nullptr;
    if (data != nullptr) {
        // The extra byte holds a terminating zero outside the size: 5 bytes take 6, and BufferSize
        // still says 5.
        block = static_cast<unsigned char*>(malloc(static_cast<size_t>(size) + 1));
        if (block == nullptr) {
            freeBlock(m_buf, m_size);
            return 0;
        }
        memcpy(block, data, size);
        block[size] = 0;
    }
    freeBlock(m_buf, m_size);
    m_buf = block;
    m_size = size;
    return 1;
}

unsigned char* CAutoBuffer::GetBuf() const
{
    // The object keeps ownership, so the pointer goes stale once the block is replaced.
    return m_buf;
}

int CAutoBuffer::BufferSize() const
{
    return m_size;
}
