/*
 * Checks how CAutoBuffer owns its block: created through the factory, copied from a caller's
 * bytes, handed over with SetBuf or duplicated by copying the object. Buffers from the factory are
 * kept in a CBaseReferablePtr, whose release at the end of the test deletes them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "vistrand/AutoBuffer.h"

using VXTools::CBaseReferablePtr;

TEST(AutoBufferTest, CreationRefusesEmptySizes)
{
    const char data[] = "abc";
    EXPECT_EQ(CAutoBuffer::CreateBuffer(0, data), nullptr);
    EXPECT_EQ(CAutoBuffer::CreateBuffer(-1, data), nullptr);
    EXPECT_EQ(CAutoBuffer::CreateBuffer(0, nullptr, false), nullptr);
}

TEST(AutoBufferTest, CopiedBytesAreTerminated)
{
    const char data[] = "hello world";
    CBaseReferablePtr holder(CAutoBuffer::CreateBuffer(5, data));
    // The holder only hands out the base pointer, hence the cast. The pointer stays valid as long
    // as the holder does.
    auto* buffer = static_cast<CAutoBuffer*>(holder.operator->());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->BufferSize(), 5);
    EXPECT_NE(static_cast<void*>(buffer->GetBuf()), static_cast<const void*>(data));
    EXPECT_EQ(memcmp(buffer->GetBuf(), "hello", 5), 0);
    // The zero lies one past the reported size: 5 bytes are counted and a sixth ends the text.
    EXPECT_EQ(buffer->GetBuf()[5], 0);

    // A copy of no data keeps no block but records the size.
    EXPECT_EQ(buffer->CopyBuf(7, nullptr), 1);
    EXPECT_EQ(buffer->GetBuf(), nullptr);
    EXPECT_EQ(buffer->BufferSize(), 7);
    // Copying from its own block is safe.
    buffer->CopyBuf(5, data);
    // The buffer holds "hello", so the source is its bytes 1 to 3. The old block has to stay alive
    // until they are copied.
    EXPECT_EQ(buffer->CopyBuf(3, buffer->GetBuf() + 1), 1);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer->GetBuf()), "ell");
}

TEST(AutoBufferTest, SetBufTakesTheBlockOrAllocatesZeroes)
{
    CBaseReferablePtr holder(CAutoBuffer::CreateBuffer(16, nullptr, false));
    auto* buffer = static_cast<CAutoBuffer*>(holder.operator->());
    ASSERT_NE(buffer, nullptr);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(buffer->GetBuf()[i], 0);
    }
    // The block taken is freed with the buffer (the sanitizer build checks it).
    auto* block = static_cast<unsigned char*>(malloc(8));
    memset(block, 0x5a, 8);
    EXPECT_EQ(buffer->SetBuf(8, block), 1);
    EXPECT_EQ(buffer->GetBuf(), block);
    // Setting the block it already owns must only change the size. Freeing the old block first
    // would leave the buffer with a dead pointer.
    EXPECT_EQ(buffer->SetBuf(4, block), 1);
    EXPECT_EQ(buffer->BufferSize(), 4);
    // A negative size is refused with 0, yet it still empties the buffer, so the earlier block is
    // gone afterwards.
    EXPECT_EQ(buffer->SetBuf(-1, nullptr), 0);
    EXPECT_EQ(buffer->BufferSize(), 0);
    EXPECT_EQ(buffer->GetBuf(), nullptr);
}

// A copy owns a block of its own, so each block is freed exactly once.
TEST(AutoBufferTest, CopiesOwnTheirBlocks)
{
    CAutoBuffer original;
    original.CopyBuf(6, "abcdef");
    CAutoBuffer copy(original);
    EXPECT_NE(copy.GetBuf(), original.GetBuf());
    EXPECT_EQ(copy.BufferSize(), 6);
    EXPECT_STREQ(reinterpret_cast<char*>(copy.GetBuf()), "abcdef");

    CAutoBuffer assigned;
    assigned.CopyBuf(2, "xy");
    // The target already owns the block with "xy", which the assignment has to replace.
    assigned = original;
    EXPECT_NE(assigned.GetBuf(), original.GetBuf());
    EXPECT_STREQ(reinterpret_cast<char*>(assigned.GetBuf()), "abcdef");
    CAutoBuffer& same = assigned;
    // Assigned to itself, the buffer must not free its block before reading from it.
    assigned = same;
    EXPECT_STREQ(reinterpret_cast<char*>(assigned.GetBuf()), "abcdef");

    original.GetBuf()[0] = 'z';
    EXPECT_EQ(copy.GetBuf()[0], 'a');

    // A size without a block is a valid state, and copying keeps it instead of allocating 9 bytes.
    CAutoBuffer sizeOnly;
    sizeOnly.CopyBuf(9, nullptr);
    CAutoBuffer sizeCopy(sizeOnly);
    EXPECT_EQ(sizeCopy.GetBuf(), nullptr);
    EXPECT_EQ(sizeCopy.BufferSize(), 9);
}
