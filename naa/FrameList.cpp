/*
 * Holds the frames waiting to be sent and decides which go when there are too many. Normal frames
 * wait in arrival order, priority frames in a list of their own, and account() keeps the per-level
 * counts and byte totals in step with both. Dropping starts at the highest level number: collect()
 * walks the normal list and its callers remove from what it chose. A drop that finds no stopping
 * frame leaves m_dropLevel set, and pushFrame() then continues it on arriving frames.
 */
#include "naa/FrameList.h"

#include <algorithm>
#include <cstring>

#include "naa/NaaLog.h"
#include "naa/NaaStat.h"

namespace {

const char naaLogSource[] = ".\\Src\\FrameList";

} // namespace

namespace Orvik {
namespace NetAutoAdaptor {

namespace {

using Infra::printLevelError;
using Infra::printLevelInfo;
using Infra::printLevelWarn;

const int noLevel = 255;

} // namespace

CFrameList::CFrameList(int32_t maxDataLen, const UserInfo& identity)
    : m_maxDataLen(maxDataLen), m_identity(identity)
{
}

CFrameList::~CFrameList()
{
    clear();
}

// Gives the slot in m_counts and m_lengths: 0 is the total, 1 to 10 map to themselves and -11
// becomes 11, the last of the twelve.
int CFrameList::indexOf(int level)
{
    if (level == 0 || isLevel(level)) {
        return level;
    }
    return isPriorityLevel(level) ? priorityIndex : -1;
}

// sign is 1 for a frame that enters and -1 for one that leaves. Both calls must pass the same
// length, or the totals drift away from the lists. Passing slot 0 would count the frame twice.
void CFrameList::account(int index, int32_t length, int sign)
{
    m_counts[index] += sign;
    m_counts[0] += sign;
    m_lengths[index] += sign * length;
    m_lengths[0] += sign * length;
}

int CFrameList::pushFrame(const FramePtr& frame)
{
    int level = frame->getLevel();
    int32_t length = frame->getLength();
    if (isLevel(level)) {
        if (m_dropLevel != 0) {
            // With m_dropLevel 4, a level 3 frame ends the drop in the plain case. Under
            // ALG_LGOP_REFI with reference level 2 it is discarded too, because a chain starts at
            // a level 2 or a key frame.
            bool ends = (m_algorithm & ALG_LGOP_REFI) != 0 ? level == m_refLevel || level == 1
                                                           : level == 1 || level < m_dropLevel;
            if (ends) {
                m_dropLevel = 0;
            } else if (!isShielded(level)) {
                NAA_DETAIL(printLevelWarn, "chn:%d,stream:%d, dropLevel:%d,curLevel:%d,List:%d, Drop one frame\n",
                           m_identity.channelId, m_identity.streamType, m_dropLevel, level, m_counts[0]);
                return 0;
            }
        }
        append(m_normal, frame);
        account(level, length, 1);
        return 0;
    }
    if (isPriorityLevel(level)) {
        append(m_priority, frame);
        account(priorityIndex, length, 1);
        return 0;
    }
    NAA_LOG(printLevelError, "chn:%d,stream:%d, invalid frame level:%d\n", m_identity.channelId,
            m_identity.streamType, level);
    return -1;
}

int CFrameList::popFrame(FramePtr& frame)
{
    if (!m_priority.empty()) {
        frame = std::move(m_priority.front());
        retire(m_priority, m_priority.begin());
        account(priorityIndex, frame->getLength(), -1);
        return 0;
    }
    if (m_normal.empty()) {
        return -1;
    }
    frame = std::move(m_normal.front());
    retire(m_normal, m_normal.begin());
    account(frame->getLevel(), frame->getLength(), -1);
    return 0;
}

void CFrameList::append(List& list, const FramePtr& frame)
{
    if (m_spare.empty()) {
        list.push_back(frame);
        return;
    }
    list.splice(list.end(), m_spare, m_spare.begin());
    list.back() = frame;
}

void CFrameList::retire(List& list, List::iterator it)
{
    // Reset first, so that a parked node does not keep its frame alive. The splice leaves other
    // nodes in place, so the iterators still held in m_scratch stay usable while a drop removes
    // frames.
    it->reset();
    m_spare.splice(m_spare.begin(), list, it);
}

int CFrameList::peekFrame(FramePtr& frame)
{
    if (m_normal.empty()) {
        return -1;
    }
    frame = m_normal.front();
    return 0;
}

// Measures the oldest normal frame; priority frames do not count. The result is negative when
// nowMs lies before that frame's push time.
int64_t CFrameList::getQueueDelay(uint64_t nowMs)
{
    if (m_normal.empty()) {
        return 0;
    }
    return static_cast<int64_t>(nowMs) - m_normal.front()->getPushTime();
}

// The sum is taken in 64 bits so it cannot overflow. Reaching the limit exactly counts as full:
// limit 1000, 900 queued, a frame of 100.
bool CFrameList::isFull(int32_t length) const
{
    return static_cast<int64_t>(m_lengths[0]) + length >= m_maxDataLen;
}

int32_t CFrameList::getCount(int level) const
{
    int index = indexOf(level);
    return index < 0 ? -1 : m_counts[index];
}

int32_t CFrameList::getLength(int level) const
{
    int index = indexOf(level);
    return index < 0 ? -1 : m_lengths[index];
}

void CFrameList::setShieldLevel(int level)
{
    if (isLevel(level)) {
        m_shield |= 1u << level;
    }
}

int CFrameList::setAlgorithm(int32_t flag, int32_t state, const void* param, int32_t paramLen)
{
    if (state == 0) {
        m_algorithm &= ~flag;
        return 0;
    }
    if (state != 1) {
        return 0;
    }
    // A refused reference level leaves the flag set and the previous level in force.
    m_algorithm |= flag;
    // Tested for equality, so the parameter is read only when this flag is passed alone. The level
    // must be 2 to 10, as key frames start chains anyway.
    if (flag == ALG_LGOP_REFI) {
        if (param == nullptr || paramLen != 4) {
            NAA_LOG(printLevelError, "chn:%d, stream:%d, setAlgorithm ALG_LGOP_REFI paramLength error!\n",
                    m_identity.channelId, m_identity.streamType);
            return -1;
        }
        int32_t value = 0;
        memcpy(&value, param, sizeof(value));
        if (value < 2 || value > maxLevel) {
            NAA_LOG(printLevelError, "chn:%d, stream:%d, setAlgorithm ALG_LGOP_REFI param:%d error!\n",
                    m_identity.channelId, m_identity.streamType, value);
            return -1;
        }
        m_refLevel = value;
    }
    return 0;
}

int CFrameList::highestLevel() const
{
    for (int level = maxLevel; level >= 1; --level) {
        if (m_counts[level] > 0) {
            return level;
        }
    }
    return 0;
}

// After enough frames are chosen the walk continues to the next barrier and keeps collecting, so
// that callers can remove the frames nearest to it. With queued levels 1 3 3 3 1 and one level 3
// frame wanted, all three are collected, the second key frame stops the walk and the last of the
// three is dropped.
template <typename Enough>
bool CFrameList::collect(int level, bool refBarrier, Enough enough)
{
    int64_t sum = 0;
    for (List::iterator it = m_normal.begin(); it != m_normal.end(); ++it) {
        int d = (*it)->getLevel();
        if (d == level) {
            m_scratch.push_back(it);
            sum += (*it)->getLength();
        }
        if (!enough(m_scratch.size(), sum)) {
            continue;
        }
        // Key frames need no barrier: the walk stops at the oldest ones that suffice and answers
        // whether the list holds a further key frame.
        if (level == 1) {
            return static_cast<int32_t>(m_scratch.size()) < m_counts[1];
        }
        if (((m_algorithm & ALG_SVC) != 0 && d < level) || refBarrier || d == 1) {
            return true;
        }
    }
    return false;
}

void CFrameList::removeNormal(List::iterator it, int level)
{
    account(level, (*it)->getLength(), -1);
    retire(m_normal, it);
}

int32_t CFrameList::dropLevelFrameByCount(int level, int32_t count)
{
    if (!isLevel(level)) {
        return 0;
    }
    int32_t n = std::min(count, m_counts[level]);
    if (n < 1) {
        return 0;
    }
    // The newest key frame always stays.
    if (level == 1 && n == m_counts[1] && --n < 1) {
        return 0;
    }
    bool refBarrier = (m_algorithm & ALG_LGOP_REFI) != 0 && level == m_refLevel;
    size_t wanted = static_cast<size_t>(n);
    bool barrier = collect(level, refBarrier, [wanted](size_t chosen, int64_t) { return chosen >= wanted; });
    // m_scratch is in list order, so its last entries are the newest. n is at most the level's
    // count, so that many were collected and the subtraction cannot wrap.
    for (size_t i = m_scratch.size() - wanted; i < m_scratch.size(); ++i) {
        removeNormal(m_scratch[i], level);
    }
    m_scratch.clear();
    if (!barrier) {
        m_dropLevel = level;
    }
    NAA_DETAIL(printLevelWarn, "chn:%d,stream%d,level:%d, dataLen:%d,queueSize:%zu,drop:%d,dropLevel:%d\n",
               m_identity.channelId, m_identity.streamType, level, m_lengths[0], m_normal.size(), n, m_dropLevel);
    return n;
}

int32_t CFrameList::dropLevelFrameByLength(int level, int32_t bytes)
{
    if (!isLevel(level)) {
        return 0;
    }
    int32_t target = std::min(bytes, m_lengths[level]);
    if (target < 1) {
        return 0;
    }
    bool barrier = collect(level, false, [target](size_t, int64_t sum) { return sum >= target; });
    int32_t removed = 0;
    // Whole frames go, newest first, so the result can exceed the target: with 600 and 700 bytes
    // collected and a target of 1000, both go and 1300 is returned.
    while (removed < target && !m_scratch.empty()) {
        removed += (*m_scratch.back())->getLength();
        removeNormal(m_scratch.back(), level);
        m_scratch.pop_back();
    }
    m_scratch.clear();
    // Unlike a drop by count, this one can take the last key frame. m_dropLevel is then 1, and
    // unshielded frames are discarded on arrival until one ends the drop.
    if (!barrier) {
        m_dropLevel = level;
    }
    NAA_DETAIL(printLevelWarn, "chn:%d,stream:%d, level:%d,dataLen:%d,queueSize:%zu,drop:%d,dropLevel:%d\n",
               m_identity.channelId, m_identity.streamType, level, m_lengths[0], m_normal.size(), removed,
               m_dropLevel);
    return removed;
}

int32_t CFrameList::dropFrame(int32_t needDrop)
{
    if (m_counts[0] <= m_counts[priorityIndex] + 1) {
        return 0;
    }
    int32_t total = 0;
    int lastLevel = noLevel;
    // Each level is asked for what is still missing: to drop 5 with three frames at level 3 and
    // four at level 2, three go and then two. The total can fall short of the request.
    for (int level = highestLevel(); level >= 1 && total < needDrop; --level) {
        if (isShielded(level)) {
            continue;
        }
        int32_t dropped = dropLevelFrameByCount(level, needDrop - total);
        if (dropped > 0) {
            lastLevel = level;
        }
        total += dropped;
    }
    NAA_DETAIL(printLevelWarn, "chn:%d, stream:%d, level:%d needDrop:%d, realDrop:%d, listSize:%d\n",
               m_identity.channelId, m_identity.streamType, lastLevel, needDrop, total, m_counts[0]);
    return total;
}

int32_t CFrameList::dropByLength(bool shielded, int32_t bytes)
{
    int32_t total = 0;
    for (int level = highestLevel(); level >= 1 && total < bytes; --level) {
        if (isShielded(level) == shielded && m_lengths[level] > 0) {
            total += dropLevelFrameByLength(level, bytes - total);
        }
    }
    return total;
}

int32_t CFrameList::clearLength(int32_t bytes, bool dropPriority)
{
    int32_t total = dropByLength(false, bytes);
    NAA_DETAIL(printLevelWarn,
               "chn:%d, stream:%d, drop normal Frame length:%d, listSize:%d, listLen:%d B, maxLen:%d B\n",
               m_identity.channelId, m_identity.streamType, total, m_counts[0], m_lengths[0], m_maxDataLen);
    if (m_shield != 0) {
        // Shielded levels pay after the others. If those freed enough, the remainder is zero or
        // less and nothing is dropped here.
        total += dropByLength(true, bytes - total);
        NAA_DETAIL(printLevelWarn,
                   "chn:%d, stream:%d, drop shield Frame length:%d, listSize:%d, listLen:%d, maxLen:%d\n",
                   m_identity.channelId, m_identity.streamType, total, m_counts[0], m_lengths[0], m_maxDataLen);
    }
    if (!dropPriority) {
        return total;
    }
    while (!m_priority.empty() && total < bytes) {
        int32_t length = m_priority.front()->getLength();
        retire(m_priority, m_priority.begin());
        account(priorityIndex, length, -1);
        total += length;
        NAA_DETAIL(printLevelWarn,
                   "chn:%d, stream:%d, drop prior priority Frame count:%d, listSize:%d, listLen:%d, maxLen:%d\n",
                   m_identity.channelId, m_identity.streamType, total, m_counts[0], m_lengths[0], m_maxDataLen);
    }
    return total;
}

int32_t CFrameList::setQueue(int32_t maxLen)
{
    int32_t dropped = 0;
    // A lower limit takes effect at once: with 5000 bytes queued, a limit of 4000 asks for 1000,
    // taken from priority frames last.
    if (m_lengths[0] > maxLen) {
        dropped = clearLength(m_lengths[0] - maxLen, true);
    }
    m_maxDataLen = maxLen;
    NAA_DETAIL(printLevelInfo, "chn:%d,stream:%d, set maxDataLen:%d\n", m_identity.channelId,
               m_identity.streamType, maxLen);
    return dropped;
}

bool CFrameList::clear()
{
    // These nodes are freed, not parked, and m_scratch must not keep iterators into them. Shielded
    // levels are forgotten too and have to be set again.
    m_normal.clear();
    m_priority.clear();
    m_scratch.clear();
    m_shield = 0;
    std::fill(m_counts, m_counts + 12, 0);
    std::fill(m_lengths, m_lengths + 12, 0);
    return true;
}

void CFrameList::dump() const
{
    const char* const rule = "------------------------------------------------\n";
    NAA_LOG(printLevelInfo, "%s", rule);
    NAA_LOG(printLevelInfo, "-                naastat list info              \n");
    NAA_LOG(printLevelInfo, "%s", rule);
    NAA_LOG(printLevelInfo, " Level  Size Length(K)\n");
    for (int level = highestLevel(); level >= 1; --level) {
        NAA_LOG(printLevelInfo, "%3d[%c] %4d %7d(%d)\n", level, isShielded(level) ? 'S' : 'N', m_counts[level],
                m_lengths[level], m_lengths[level] >> 10);
    }
    if (!m_priority.empty()) {
        NAA_LOG(printLevelInfo, "%6s %4d %7d(%d)\n", "Pri", m_counts[priorityIndex], m_lengths[priorityIndex],
                m_lengths[priorityIndex] >> 10);
    }
}

} // namespace NetAutoAdaptor
} // namespace Orvik
