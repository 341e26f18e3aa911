// The send queue of one adaptive stream: frames by priority level, counted
// per level, dropped by count or by bytes along the structure of a group of
// pictures.
#pragma once

#include <cstdint>
#include <cstddef>
#include <list>
#include <vector>

#include "base/Memory/SharedPtr.h"
#include "naa/MediaFrameInterface.h"
#include "naa/UserInfo.h"

namespace Orvik {
namespace NetAutoAdaptor {

enum {
    // Dropping a level stops at a frame of a lower (more important) level.
    ALG_SVC = 0x8,
    // Frames of the reference level start dependency chains as key frames do.
    ALG_LGOP_REFI = 0x20,
};

// No lock of its own: the owning policy calls it with its mutex held.
class CFrameList {
public:
    typedef Memory::TSharedPtr<IMediaFrame> FramePtr;
    enum { priorityLevel = -11, maxLevel = 10 };

    CFrameList(int32_t maxDataLen, const UserInfo& identity);
    ~CFrameList();

    // 0 when queued or discarded by the drop in force, -1 for a bad level.
    int pushFrame(const FramePtr& frame);
    // Priority frames first; -1 when both lists are empty.
    int popFrame(FramePtr& frame);
    // The oldest normal frame, left queued; -1 when there is none.
    int peekFrame(FramePtr& frame);
    int64_t getQueueDelay(uint64_t nowMs);
    bool isFull(int32_t length) const;
    // Level 0 all frames, 1..10, -11 priority; -1 for others.
    int32_t getCount(int level) const;
    int32_t getLength(int level) const;
    void setShieldLevel(int level);
    int setAlgorithm(int32_t flag, int32_t state, const void* param, int32_t paramLen);
    int32_t dropLevelFrameByCount(int level, int32_t count);
    int32_t dropLevelFrameByLength(int level, int32_t bytes);
    int32_t dropFrame(int32_t needDrop);
    int32_t clearLength(int32_t bytes, bool dropPriority);
    int32_t setQueue(int32_t maxLen);
    bool clear();
    void dump() const;

    static bool isLevel(int level) { return level >= 1 && level <= maxLevel; }
    static bool isPriorityLevel(int level) { return level == priorityLevel; }
    // 10 down to 1; 0 when no normal frame is queued.
    int highestLevel() const;
    size_t normalSize() const { return m_normal.size(); }
    bool normalEmpty() const { return m_normal.empty(); }
    int32_t dropLevel() const { return m_dropLevel; }
    int32_t maxDataLen() const { return m_maxDataLen; }
    bool isShielded(int level) const { return isLevel(level) && (m_shield & (1u << level)) != 0; }

private:
    typedef std::list<FramePtr> List;
    enum { priorityIndex = 11 };

    static int indexOf(int level);
    void account(int index, int32_t length, int sign);
    // Walks the normal list from the oldest frame collecting frames of the
    // level into the scratch until enough are chosen and a barrier is found;
    // true when the walk stopped at a barrier.
    template <typename Enough>
    bool collect(int level, bool refBarrier, Enough enough);
    void removeNormal(List::iterator it, int level);
    // Queues at the list's end in a node of the spare list when it has one.
    void append(List& list, const FramePtr& frame);
    // Moves the node into the spare list, its frame released.
    void retire(List& list, List::iterator it);
    int32_t dropByLength(bool shielded, int32_t bytes);

    int32_t m_maxDataLen;
    int32_t m_dropLevel = 0;
    int32_t m_counts[12] = {};
    int32_t m_lengths[12] = {};
    uint32_t m_shield = 0;
    List m_normal;
    List m_priority;
    // Nodes of frames that left, kept for the next pushes: a push and a pop
    // allocate and free nothing once the queue has been as long before
    // (one allocation, and its free on the handler's thread, less per frame
    // and channel: TransportStrategyBench, with the transport channel's
    // reused frame wrappers).
    List m_spare;
    std::vector<List::iterator> m_scratch;
    UserInfo m_identity;
    int32_t m_algorithm = 0;
    int32_t m_refLevel = 2;
};

} // namespace NetAutoAdaptor
} // namespace Orvik
