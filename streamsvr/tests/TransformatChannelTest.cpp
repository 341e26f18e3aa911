// The procedure list under invoking threads, and the transformat channel:
// frames through its transformat to data procedures, or into one media
// buffer read by stream senders on loopback connections.
#include "streamsvr/media/transformat/TransformatChannel.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "net/NetFramework/MediaStreamSender.h"
#include "net/tests/ReactorSupport.h"
#include "streamsvr/media/transformat/ProcList.h"
#include "streamsvr/media/transformat/TransformatVX.h"
#include "streamsvr/tests/StreamLogCapture.h"

namespace Orvik {
namespace StreamSvr {
namespace {

// Checks a bounded list of frame callbacks and the channel built around such callbacks. The list
// tests read the answers of attach and detach, then the order of calls, and finally put invoke on
// several threads to show that a detach returns only when calls running elsewhere have ended. The
// channel tests attach their receivers, set the track and the SDP, push frames through input and
// compare what arrives, then detach before destroy. Recorder objects hold what a callback saw, and
// a callback keeps a bare pointer to its object, so that object has to stay in place while it is
// attached.
typedef CTransformatChannel::DataProc DataProc;
typedef ProcList<DataProc> DataProcList;

CMediaFrame frameOf(const std::string& bytes, int type = 'P')
{
    CMediaFrame frame(bytes.size(), CMediaFrame::memoryPacket);
    memcpy(frame.getBuffer(), bytes.data(), bytes.size());
    frame.setType(type);
    return frame;
}

std::string bytesOf(const CMediaFrame& frame)
{
    return std::string(reinterpret_cast<const char*>(frame.getBuffer()), frame.size());
}

// A data procedure that records its calls.
struct Recorder {
    // The lock keeps the three vectors in step, so entry n of each describes the same call. The
    // tests read them without it, on the thread whose input call has already returned.
    void onFrame(int index, CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> guard(lock);
        frames.push_back(bytesOf(frame));
        indexes.push_back(index);
        types.push_back(frame.getType());
    }
    DataProc proc() { return DataProc(&Recorder::onFrame, this); }

    std::mutex lock;
    std::vector<std::string> frames;
    std::vector<int> indexes;
    std::vector<int> types;
};

TEST(ProcListTest, AttachAnswersAndOrder)
{
    // One recorder more than the list can hold, to have a procedure left for the refusal at the
    // end. The vector is sized once and never grown, since the attached procedures point into it.
    DataProcList list(CTransformatChannel::procCapacity);
    std::vector<Recorder> recorders(CTransformatChannel::procCapacity + 1);
    EXPECT_EQ(DataProcList::errorEmpty, list.attach(DataProc(), DataProcList::modeFirstFree));
    EXPECT_EQ(DataProcList::errorEmpty, list.detach(DataProc(), true));
    // An unknown mode gets the same answer as a full list, although nothing is attached yet. The
    // detach that follows answers -1, which shows that the refused procedure was not entered.
    EXPECT_EQ(DataProcList::errorFull, list.attach(recorders[0].proc(), 3));
    EXPECT_EQ(-1, list.detach(recorders[0].proc(), true));
    // 0 where a hole is, 1 behind the others, 2 ahead of them.
    EXPECT_EQ(1, list.attach(recorders[0].proc(), DataProcList::modeFirstFree));
    // A successful attach or detach answers the number of entries afterwards, whatever position
    // was used. That is why the detach below gives 3 after four attaches.
    EXPECT_EQ(2, list.attach(recorders[1].proc(), DataProcList::modeFirstFree));
    EXPECT_EQ(3, list.attach(recorders[2].proc(), DataProcList::modeLast));
    EXPECT_EQ(4, list.attach(recorders[3].proc(), DataProcList::modeFirst));
    EXPECT_EQ(3, list.detach(recorders[0].proc(), true));
    EXPECT_EQ(4, list.attach(recorders[4].proc(), DataProcList::modeFirstFree));
    EXPECT_EQ(DataProcList::errorExists, list.attach(recorders[4].proc(), DataProcList::modeFirstFree));
    // The same steps on a second list, this time watching the call order: 0 and 1 attach, 2 goes
    // behind, 3 goes ahead, giving 3 0 1 2. Detaching 0 leaves a hole in the second place, and 4
    // fills it, so the calls run 3 4 1 2.
    std::vector<int> order;
    // A static pointer, because a member function of a local struct cannot use the automatic
    // variables of the function around it.
    static std::vector<int>* seen;
    seen = &order;
    struct Marker {
        int id;
        void onFrame(int, CMediaFrame&) { seen->push_back(id); }
    } markers[] = { { 0 }, { 1 }, { 2 }, { 3 }, { 4 } };
    DataProcList ordered(8);
    ordered.attach(DataProc(&Marker::onFrame, &markers[0]), DataProcList::modeFirstFree);
    ordered.attach(DataProc(&Marker::onFrame, &markers[1]), DataProcList::modeFirstFree);
    ordered.attach(DataProc(&Marker::onFrame, &markers[2]), DataProcList::modeLast);
    ordered.attach(DataProc(&Marker::onFrame, &markers[3]), DataProcList::modeFirst);
    ordered.detach(DataProc(&Marker::onFrame, &markers[0]), true);
    ordered.attach(DataProc(&Marker::onFrame, &markers[4]), DataProcList::modeFirstFree);
    CMediaFrame frame = frameOf("x");
    ordered.invoke(0, frame);
    EXPECT_EQ((std::vector<int> { 3, 4, 1, 2 }), order);
    // Up to the capacity; the one more is refused.
    for (int i = 5; i < CTransformatChannel::procCapacity; ++i) {
        ASSERT_EQ(i, list.attach(recorders[static_cast<size_t>(i)].proc(), DataProcList::modeFirstFree));
    }
    // Recorder 0 was detached earlier and can be attached again. Four entries were left, the loop
    // added those from 5 up to capacity - 1, and this one takes the last place.
    ASSERT_EQ(CTransformatChannel::procCapacity, list.attach(recorders[0].proc(), DataProcList::modeLast));
    EXPECT_EQ(DataProcList::errorFull, list.attach(recorders.back().proc(), DataProcList::modeFirstFree));
}

// Two callables at one address, of two types: an any-type copy of either
// matches both. Static, so their function objects' unused target words are
// zero in both.
struct Outer {
    struct Inner {
        void operator()(int, CMediaFrame&) { }
    } inner;
    // The member inner has to stay first in Outer: that is what gives both objects the same
    // address.
    void operator()(int, CMediaFrame&) { }
};
Outer sharedAddress;
DataProc outerProc(&sharedAddress);
DataProc innerProc(&sharedAddress.inner);

TEST(ProcListTest, AnyTypeCopiesAreNotListedAndDetachEveryMatch)
{
    DataProcList list(4);
    Recorder recorder;
    // An any-type copy serves for matching only: attach refuses it with an answer of its own, and
    // detaching it while nothing matches gives -1.
    EXPECT_EQ(DataProcList::errorAnyType, list.attach(recorder.proc().anyType(), DataProcList::modeFirstFree));
    EXPECT_EQ(-1, list.detach(recorder.proc().anyType(), true));
    ASSERT_EQ(1, list.attach(outerProc, DataProcList::modeFirstFree));
    ASSERT_EQ(2, list.attach(innerProc, DataProcList::modeFirstFree));
    ASSERT_EQ(3, list.attach(recorder.proc(), DataProcList::modeFirstFree));
    // An ordinary procedure takes out its own entry only.
    EXPECT_EQ(2, list.detach(innerProc, true));
    ASSERT_EQ(3, list.attach(innerProc, DataProcList::modeFirstFree));
    // Three entries are listed and the copy matches two of them by address, so one detach leaves
    // 1, the recorder. The ordinary detach of innerProc above went from 3 to 2 because it also
    // compares the type.
    EXPECT_EQ(1, list.detach(outerProc.anyType(), true));
    EXPECT_FALSE(list.contains(outerProc));
    EXPECT_FALSE(list.contains(innerProc));
    EXPECT_TRUE(list.contains(recorder.proc()));
    EXPECT_EQ(-1, list.detach(outerProc.anyType(), true));
}

// A procedure that runs until the clock has moved on by at least a
// millisecond; the entry keeps how long its last call took.
TEST(ProcListTest, EachEntryKeepsTheDurationOfItsLastCall)
{
    struct Slow {
        void onFrame(int, CMediaFrame&)
        {
            uint64_t start = Infra::CTime::monotonicMicroseconds();
            // Spins on the monotonic clock, so the call cannot end before 1000 microseconds have
            // passed, and the lower bound checked below holds on a slow machine too.
            while (Infra::CTime::monotonicMicroseconds() - start < 1000) {
            }
        }
    } slow;
    DataProcList list(4);
    DataProc proc(&Slow::onFrame, &slow);
    // -1 means the procedure is not listed, while 0 means listed but not called yet.
    EXPECT_EQ(-1, list.lastDuration(proc));
    ASSERT_EQ(1, list.attach(proc, DataProcList::modeFirstFree));
    EXPECT_EQ(0, list.lastDuration(proc));
    CMediaFrame frame = frameOf("x");
    list.invoke(0, frame);
    EXPECT_GE(list.lastDuration(proc), 1000);
}

// A procedure whose call on one thread is held until released, and whose
// call on another detaches it from inside.
struct HeldAndDetaching {
    void onFrame(int index, CMediaFrame&)
    {
        if (index == 1) {
            std::unique_lock<std::mutex> guard(lock);
            held = true;
            changed.notify_all();
            // Waiting gives up the lock, so the test can set released and the detaching call can
            // take the lock for its own record.
            changed.wait(guard, [this] { return released; });
            heldEnded = true;
            return;
        }
        // Detach runs before the lock is taken. It waits for the held call, which needs this lock
        // to wake up and finish; holding it here would block both threads for good. It must not
        // wait for the call it is made from either.
        list->detach(DataProc(&HeldAndDetaching::onFrame, this), true);
        std::lock_guard<std::mutex> guard(lock);
        // True only if the other thread's call had got past its wait when detach returned, which
        // is the result the test checks.
        heldEndedAtDetach = heldEnded;
    }

    DataProcList* list = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    bool heldEnded = false;
    bool heldEndedAtDetach = false;
};

TEST(ProcListTest, SelfDetachWaitsForTheCallOfAnotherThread)
{
    DataProcList list(4);
    HeldAndDetaching proc;
    proc.list = &list;
    ASSERT_EQ(1, list.attach(DataProc(&HeldAndDetaching::onFrame, &proc), DataProcList::modeFirstFree));
    CMediaFrame first = frameOf("1");
    CMediaFrame second = frameOf("2");
    std::thread holder([&] { list.invoke(1, first); });
    {
        // The second invoke may start only once the first call is known to be inside the
        // procedure, otherwise the two might not overlap.
        std::unique_lock<std::mutex> guard(proc.lock);
        proc.changed.wait(guard, [&] { return proc.held; });
    }
    // The second thread invokes last; its call detaches the procedure while
    // the first thread's call still runs.
    std::thread detacher([&] { list.invoke(2, second); });
    // Time for the second thread to reach its detach while the first call is still held. A detach
    // that did not wait would return in this span and record heldEnded as false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        // The release has to come before the joins: the detaching thread waits for the held call,
        // and that call waits for released.
        std::lock_guard<std::mutex> guard(proc.lock);
        proc.released = true;
        proc.changed.notify_all();
    }
    detacher.join();
    holder.join();
    EXPECT_TRUE(proc.heldEndedAtDetach);
    EXPECT_EQ(0, list.count());
}

// Counts its calls; a call after its detach returned is a fault.
struct Counted {
    void onFrame(int index, CMediaFrame&)
    {
        // Raised first and lowered last, so active covers the whole body, including a detach made
        // from inside. The test reads 0 as no call being under way.
        ++active;
        if (detached) {
            ++late;
        }
        ++calls;
        // The invoking threads pass their number 0 to 3 as index, so only the last of them
        // detaches from inside and the removal is tried by one thread alone.
        if (index == selfDetachIndex && selfDetaching) {
            list->detach(DataProc(&Counted::onFrame, this), true);
        }
        --active;
    }
    DataProc proc() { return DataProc(&Counted::onFrame, this); }

    enum { selfDetachIndex = 3 };
    DataProcList* list = nullptr;
    // A plain bool: the test writes it only while the procedure is unlisted and no call of it is
    // running.
    bool selfDetaching = false;
    std::atomic<int> active { 0 };
    std::atomic<int> calls { 0 };
    std::atomic<int> late { 0 };
    std::atomic<bool> detached { false };
};

// Guards against a detach kept waiting by calls started after it: four
// threads call the procedures back to back while each is detached.
TEST(ProcListTest, AttachAndDetachWhileFourThreadsInvoke)
{
    DataProcList list(CTransformatChannel::procCapacity);
    std::vector<Counted> procs(8);
    for (Counted& counted : procs) {
        counted.list = &list;
    }
    std::atomic<bool> stop { false };
    std::vector<std::thread> invokers;
    for (int t = 0; t < 4; ++t) {
        invokers.emplace_back([&list, &stop, t] {
            // Each thread has its own frame, since procedures receive it by non-const reference.
            CMediaFrame frame = frameOf("f");
            while (!stop) {
                list.invoke(t, frame);
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        for (Counted& counted : procs) {
            // Cleared before the attach, because calls may begin at once and would otherwise be
            // counted as late.
            counted.detached = false;
            // On odd rounds the first procedure may take itself out, competing with the detach
            // below. The mode runs through 0, 1 and 2 with the rounds, so each kind of placement
            // is used under load.
            counted.selfDetaching = round % 2 == 1 && &counted == &procs[0];
            list.attach(counted.proc(), round % 3);
        }
        for (Counted& counted : procs) {
            int before = counted.calls;
            // At least three further calls show that the threads are busy with this procedure when
            // it is detached. The second condition is for the self-detaching one, which may leave
            // the list and then never be called again.
            ASSERT_TRUE(
                Orvik::Test::eventually([&] { return counted.calls > before + 2 || !list.contains(counted.proc()); }));
            // The answer is the number of entries left, so 0 for the last procedure is a success
            // too; a negative one means it was no longer listed.
            if (list.detach(counted.proc(), true) >= 0) {
                // Returned only once no invoking thread runs it any more.
                EXPECT_EQ(0, counted.active.load()) << "round " << round;
            } else {
                // Gone by its own hand: that call may still be ending.
                ASSERT_TRUE(counted.selfDetaching);
                ASSERT_TRUE(Orvik::Test::eventually([&] { return counted.active == 0; }));
            }
            counted.detached = true;
        }
        EXPECT_EQ(0, list.count());
    }
    stop = true;
    for (std::thread& invoker : invokers) {
        invoker.join();
    }
    // Read after the joins, when no thread can add to the counts.
    for (const Counted& counted : procs) {
        EXPECT_EQ(0, counted.late.load());
    }
}

const char* const h264Sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\na=control:trackID=0\r\n";

SdpInfo sendingSdp()
{
    SdpInfo info(h264Sdp);
    info.mediaSelection = 1;
    return info;
}

// An H.264 access unit of one IDR slice, large enough for several packets.
std::string h264Frame(int index)
{
    // The length 6 is given because the literal starts with zero bytes and would otherwise end up
    // as an empty string. After the start code, 0x65 & 0x1F is 5, the IDR slice type. The filler
    // is a letter that changes with the index, so it cannot form another start code and
    // neighbouring frames differ.
    std::string frame = std::string("\0\0\0\1\x65\x88", 6) + std::string(3000, static_cast<char>('a' + index % 26));
    return frame;
}

TEST(TransformatChannelTest, FramesThroughTheTransformatToTheProcedures)
{
    CTransformatChannel* channel = CTransformatChannel::create(new CTransformatVX(transformatRtp));
    Recorder recorder;
    EXPECT_EQ(1, channel->attach(recorder.proc(), nullptr));
    {
        Orvik::Test::CStreamLogCapture log;
        EXPECT_EQ(-1, channel->attach(recorder.proc(), nullptr));
        EXPECT_TRUE(log.contains("transformat channel attach failed!"));
    }
    EXPECT_EQ(0, channel->setTrackId(0, 2));
    // Without an SDP the channel has nothing to set its transformat up with: input answers 0 and
    // no procedure is called. After setParameter the same kind of frame gives 1.
    CMediaFrame early = frameOf(h264Frame(0), 'I');
    EXPECT_EQ(0, channel->input(0, early));
    EXPECT_TRUE(recorder.frames.empty());
    SdpInfo info = sendingSdp();
    ASSERT_EQ(0, channel->setParameter(&info));
    for (int i = 0; i < 3; ++i) {
        CMediaFrame frame = frameOf(h264Frame(i), i == 0 ? 'I' : 'P');
        frame.setTimestamp(40 * i);
        EXPECT_EQ(1, channel->input(0, frame));
    }
    // One call per input frame, although each frame of 3006 bytes becomes several packets: they
    // arrive joined in one buffer, which keeps the frame's type.
    ASSERT_EQ(3u, recorder.frames.size());
    EXPECT_EQ((std::vector<int> { 'I', 'P', 'P' }), recorder.types);
    for (const std::string& packets : recorder.frames) {
        // Interleaved RTP packets on the track's channel.
        ASSERT_GT(packets.size(), 16u);
        EXPECT_EQ('$', packets[0]);
        EXPECT_EQ(2, packets[1]);
    }
    EXPECT_EQ(0, channel->detach(recorder.proc(), nullptr));
    EXPECT_EQ(-1, channel->detach(recorder.proc(), nullptr));
    EXPECT_EQ(0, channel->getAttachCount());
    channel->destroy();
}

TEST(TransformatChannelTest, WithoutTransformatFramesPassThrough)
{
    CTransformatChannel* channel = CTransformatChannel::create(nullptr);
    Recorder recorder;
    channel->attach(recorder.proc(), nullptr);
    CMediaFrame frame = frameOf("as it comes", 'A');
    // Here 0 goes with a delivered frame: with no transformat, input answers 0 even though the
    // procedure gets the bytes unchanged, with the track index as passed in.
    EXPECT_EQ(0, channel->input(3, frame));
    ASSERT_EQ(1u, recorder.frames.size());
    EXPECT_EQ("as it comes", recorder.frames[0]);
    EXPECT_EQ(3, recorder.indexes[0]);
    for (int track = 0; track < 8; ++track) {
        TrackInfo info;
        ASSERT_EQ(0, channel->getTrackInfo(info, track));
        EXPECT_LE(info.ssrc, 0xFFFFu);
        // The first sequence number is derived from the SSRC; an SSRC of 54321, for example, goes
        // with sequence 321.
        EXPECT_EQ(info.ssrc % 1000, info.sequence);
    }
    channel->detach(recorder.proc(), nullptr);
    channel->destroy();
}

// The interleaved RTP packets of a byte stream with sequence number, time
// stamp and SSRC blanked: what two transformats of one stream share.
std::string blankedPackets(const std::string& stream)
{
    std::string out;
    size_t at = 0;
    while (at + 4 <= stream.size()) {
        // The length is big-endian and leaves out the four header bytes: 0x05 0x78 is 1400, so the
        // packet takes 1404 bytes of the stream. The casts keep bytes from 0x80 up from being
        // sign-extended where char is signed.
        size_t length = static_cast<uint8_t>(stream[at + 2]) << 8 | static_cast<uint8_t>(stream[at + 3]);
        std::string packet = stream.substr(at, 4 + length);
        if (packet.size() >= 16) {
            // RTP starts at offset 4. Its first two bytes stay, then come sequence at 6, time
            // stamp at 8 and SSRC at 12, ending before 16. Channel, length, marker, payload type
            // and payload are still compared.
            std::fill(packet.begin() + 6, packet.begin() + 16, '\0');
        }
        out += packet;
        at += 4 + length;
    }
    // A stream that ends inside a packet leaves the position short of the end or beyond it, and
    // the fixed word replaces the output. An empty stream gives an empty string.
    return at == stream.size() ? out : std::string("malformed");
}

TEST(TransformatChannelTest, FanOutThroughTheMediaBufferToTwoSenders)
{
    NetTest::startReactor();
    const int frames = 10;
    CTransformatChannel* channel = CTransformatChannel::create(new CTransformatVX(transformatRtp));
    channel->setTrackId(0, 0);
    NetTest::StreamPair pairs[2];
    NetFramework::CMediaStreamSender* senders[2];
    for (int i = 0; i < 2; ++i) {
        pairs[i].connect("127.0.0.1");
        senders[i] = NetFramework::CMediaStreamSender::Create();
        senders[i]->SetStream(pairs[i].server.get());
        // An empty procedure together with a sender attaches the sender. Both are attached before
        // the first input, so each is due the whole stream.
        EXPECT_EQ(i + 1, channel->attach(DataProc(), senders[i]));
    }
    EXPECT_EQ(-1, channel->attach(DataProc(), senders[0]));
    // The same stream through a second transformat to a procedure.
    CTransformatChannel* reference = CTransformatChannel::create(new CTransformatVX(transformatRtp));
    // The same track id as on the first channel, because the channel byte of each packet is not
    // blanked before the comparison.
    reference->setTrackId(0, 0);
    Recorder recorder;
    reference->attach(recorder.proc(), nullptr);
    SdpInfo info = sendingSdp();
    ASSERT_EQ(0, channel->setParameter(&info));
    ASSERT_EQ(0, reference->setParameter(&info));
    for (int i = 0; i < frames; ++i) {
        CMediaFrame frame = frameOf(h264Frame(i), i % 5 == 0 ? 'I' : 'P');
        frame.setTimestamp(40 * i);
        ASSERT_EQ(1, channel->input(0, frame));
        ASSERT_EQ(1, reference->input(0, frame));
    }
    std::string expected;
    for (const std::string& packets : recorder.frames) {
        expected += packets;
    }
    for (NetTest::StreamPair& pair : pairs) {
        std::string received;
        ASSERT_TRUE(Orvik::Test::eventually(
            [&] {
                char buffer[65536];
                // A non-blocking read, so that the lambda returns when nothing has arrived and can
                // be polled again until the time runs out.
                ssize_t n = recv(pair.client.GetHandle(), buffer, sizeof(buffer), MSG_DONTWAIT);
                if (n > 0) {
                    received.append(buffer, static_cast<size_t>(n));
                }
                return received.size() >= expected.size();
            },
            10000));
        // Equality also catches surplus bytes, which the size test above lets through.
        EXPECT_EQ(blankedPackets(expected), blankedPackets(received));
    }
    for (NetFramework::CMediaStreamSender* sender : senders) {
        // The sender leaves the channel first, so that no frame can reach it while its stream is
        // taken away and it is closed. The streams belong to the pairs, which live until the end
        // of the test.
        EXPECT_GE(channel->detach(DataProc(), sender), 0);
        sender->DetachStream();
        sender->Close();
    }
    EXPECT_EQ(0, channel->getAttachCount());
    reference->detach(recorder.proc(), nullptr);
    reference->destroy();
    channel->destroy();
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
