// Random pushes, pops, drops, shields, algorithms and capacities on one frame
// list; after every step its counters must equal a recount of the frames it
// still holds, pops must keep arrival order, the newest key frame must
// survive count drops, shielded frames must go only after every unshielded
// one, and priority frames only by a clearLength that asks for them.

#include <cstddef>
#include <cstdint>
#include <map>

#include "base/Infra3/Print.h"
#include "naa/FrameList.h"

using namespace Orvik::NetAutoAdaptor;

namespace {

// Traps in any build, unlike an assert that NDEBUG removes, so the run stops at the first broken
// rule.
void check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

// Gone is set by a frame's destructor alone and means the list dropped it during a step. Discarded
// marks frames that left for a reason the drop rules do not judge: not kept by the push, cleared,
// or still queued at the end.
enum State { Queued, Popped, Discarded, Gone };

struct Record {
    int level;
    int length;
    State state;
};

// Lets a frame's destructor reach the records of the current run. It must stay set until the list
// and its last frame have ended.
std::map<int, Record>* s_records = nullptr;

// A frame that reports its end: a queued frame that ends was dropped.
class CFrame : public IMediaFrame {
public:
    CFrame(int level, int length, int sequence) : m_level(level), m_length(length), m_sequence(sequence) {}
    ~CFrame() override
    {
        Record& r = (*s_records)[m_sequence];
        if (r.state == Queued) {
            r.state = Gone;
        }
    }
    int getLength() override { return m_length; }
    int getLevel() override { return m_level; }
    int getSequence() override { return m_sequence; }
    int64_t getPushTime() override { return 0; }

private:
    int m_level;
    int m_length;
    int m_sequence;
};

// Past the end of the input it yields zeros, so a step cut short still runs, with zero arguments.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    int byte() { return at < size ? data[at++] : 0; }
    int word() { return byte() << 8 | byte(); }
};

// Remainders 0 to 11 give -1 to 10 and 12 gives the priority level: byte 15 gives 1, byte 25
// priority. Values that are no level are included on purpose, to exercise refusals.
int levelFrom(int byte)
{
    return byte % 13 == 12 ? CFrameList::priorityLevel : byte % 13 - 1;
}

} // namespace

// Plays the input as a script: one byte picks the operation, the next ones its arguments. The loop
// records pushes and pops itself, while drops show up through the frame destructors. List and
// records are new in each call, so an input replays alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Orvik::Infra::setPrintLevel(Orvik::Infra::printLevelNone);
    std::map<int, Record> records;
    s_records = &records;
    {
        CFrameList list(0x800000, UserInfo());
        Reader in{data, size};
        int sequence = 0;
        int lastNormal = -1;
        int lastPriority = -1;
        while (in.more()) {
            int op = in.byte() % 10;
            // The states before the step, so that the checks below see just the losses this step
            // caused.
            std::map<int, Record> before = records;
            int newestKey = -1;
            for (const auto& r : records) {
                if (r.second.state == Queued && r.second.level == 1) {
                    // The map runs in sequence order, so the last match is the newest. With no key
                    // frame queued it stays -1, which matches no sequence.
                    newestKey = r.first;
                }
            }
            // Each operation switches on the rules that hold for it. Left as they are, these flags
            // still forbid losing a priority frame.
            bool shieldRule = false;
            bool mayDropPriority = false;
            bool keepsKey = false;
            if (op == 0) {
                int level = levelFrom(in.byte());
                int length = in.word();
                // The record must exist before the frame, whose destructor looks it up by
                // sequence.
                records[sequence] = Record{level, length, Queued};
                CFrameList::FramePtr frame(new CFrame(level, length, sequence));
                int count = list.getCount(0);
                int result = list.pushFrame(frame);
                check(result == ((CFrameList::isLevel(level) || CFrameList::isPriorityLevel(level)) ? 0 : -1));
                if (list.getCount(0) == count) {
                    records[sequence].state = Discarded;
                }
                ++sequence;
            } else if (op == 1) {
                CFrameList::FramePtr frame;
                if (list.popFrame(frame) == 0) {
                    int seq = frame->getSequence();
                    // Priority frames may overtake the others, so arrival order is checked
                    // separately for the two kinds.
                    int& last = frame->getLevel() < 0 ? lastPriority : lastNormal;
                    check(seq > last);
                    last = seq;
                    check(frame->getLevel() < 0 || list.getCount(CFrameList::priorityLevel) == 0);
                    // Must happen while the local pointer still holds the frame. Otherwise its
                    // destructor would find it Queued and count the pop as a drop.
                    records[seq].state = Popped;
                }
            } else if (op == 2) {
                int level = in.byte() % 12;
                keepsKey = true;
                list.dropLevelFrameByCount(level, in.byte() % 8);
            } else if (op == 3) {
                list.dropLevelFrameByLength(in.byte() % 12, in.word());
            } else if (op == 4) {
                keepsKey = true;
                shieldRule = true;
                list.dropFrame(in.byte() % 16);
            } else if (op == 5) {
                bool flag = in.byte() % 2 == 1;
                shieldRule = true;
                mayDropPriority = flag;
                list.clearLength(in.word() * 4, flag);
            } else if (op == 6) {
                shieldRule = true;
                mayDropPriority = true;
                list.setQueue(in.word() * 8);
            } else if (op == 7) {
                list.setShieldLevel(in.byte() % 12);
            } else if (op == 8) {
                int flags[] = {ALG_SVC, ALG_LGOP_REFI, ALG_SVC | ALG_LGOP_REFI};
                int flag = flags[in.byte() % 3];
                int32_t param = in.byte() % 12;
                // Size 4 covers the whole int32_t, size 2 only half of it, so short parameters are
                // tried too.
                list.setAlgorithm(flag, in.byte() % 3, &param, in.byte() % 2 == 0 ? 4 : 2);
            } else {
                if (in.byte() % 8 == 0) {
                    list.clear();
                    for (auto& r : records) {
                        if (r.second.state == Gone) {
                            // Emptying the list may take key, shielded and priority frames alike,
                            // so these losses are taken out of the drop rules.
                            r.second.state = Discarded;
                        }
                    }
                    // Skips the recount; the counters after a clear are compared at the end of the
                    // next step.
                    continue;
                }
            }
            // Recount and check what went in this step.
            int counts[12] = {};
            int lengths[12] = {};
            bool unshieldedLeft = false;
            for (const auto& r : records) {
                const Record& now = r.second;
                // A frame pushed in this step has no earlier state and is compared with itself, so
                // it never counts as a loss.
                const Record& was = before.count(r.first) ? before.at(r.first) : now;
                if (now.state == Queued) {
                    // Slot 11 holds the priority frames, 1 to 10 the levels and 0 the total over
                    // all of them.
                    int index = now.level < 0 ? 11 : now.level;
                    ++counts[index];
                    ++counts[0];
                    lengths[index] += now.length;
                    lengths[0] += now.length;
                    // Byte drops cannot free a frame of no bytes.
                    unshieldedLeft =
                        unshieldedLeft || (now.level > 0 && now.length > 0 && !list.isShielded(now.level));
                }
                if (was.state == Queued && now.state == Gone) {
                    check(now.level > 0 || mayDropPriority);
                    check(!keepsKey || r.first != newestKey);
                }
            }
            // Needs a second pass, because unshieldedLeft is final only once every record has been
            // seen.
            if (shieldRule) {
                for (const auto& r : records) {
                    const Record& was = before.count(r.first) ? before.at(r.first) : r.second;
                    if (was.state == Queued && r.second.state == Gone && r.second.level > 0 &&
                        list.isShielded(r.second.level)) {
                        // Operation 4 may not take a shielded frame at all. The other two may, but
                        // not while, say, an unshielded frame of 100 bytes is still queued.
                        check(op != 4 && !unshieldedLeft);
                    }
                }
            }
            for (int level = 1; level <= 10; ++level) {
                check(list.getCount(level) == counts[level] && list.getLength(level) == lengths[level]);
            }
            check(list.getCount(CFrameList::priorityLevel) == counts[11]);
            check(list.getLength(CFrameList::priorityLevel) == lengths[11]);
            check(list.getCount(0) == counts[0] && list.getLength(0) == lengths[0]);
        }
        // Frames left over end with the list when this block closes, which is no drop.
        for (auto& r : records) {
            if (r.second.state == Queued) {
                r.second.state = Discarded;
            }
        }
    }
    // The inner block has ended the list by now, so no frame destructor can still need the
    // pointer.
    s_records = nullptr;
    return 0;
}
