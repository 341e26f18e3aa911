// Talk through the window manager against real peers: the rig's GStreamer
// ONVIF server, whose A-law back channel ends in a file, and a PulseAudio
// daemon of the test's own whose pipe source (the microphone) plays a
// 1 kHz tone. The cells' talk states and what the page hears, one talk in
// the process across two managers, and the starts that fail at once.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "platform/vxplay/tests/VxPlayAudioSupport.h"
#include "player/talk/tests/TalkTestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "window/videowindowmanager/tests/ManagerTestSupport.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

using Orvik::Window::Test::CListener;
using Orvik::Window::Test::Page;
using Orvik::Window::Test::until;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

const int aLaw = 14;

// The device: an audio-only stream with an A-law back channel into a file.
struct Device {
    explicit Device(const std::string& backchannel) : server(options(backchannel)) {}
    static Orvik::StreamSvr::Rig::ServerOptions options(const std::string& backchannel)
    {
        Orvik::StreamSvr::Rig::ServerOptions o;
        o.clip = Orvik::StreamSvr::Rig::clip(
            "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 60 -c:a pcm_alaw -f mov", "mov");
        o.video = "none";
        o.audio = "alaw";
        o.transports = "tcp";
        o.backchannel = backchannel;
        o.backchannelCodec = "pcma";
        return o;
    }
    Orvik::StreamSvr::Rig::CRtspServer server;
};

std::vector<long> talkStates(const CListener& listener, int index) { return listener.values("talk", index); }

// The last talk state the page heard for the cell; -1 for none.
long lastTalkState(const CListener& listener, int index)
{
    const std::vector<long> states = talkStates(listener, index);
    return states.empty() ? -1 : states.back();
}

bool heard(const CListener& listener, int index, long state) { return listener.heard("talk", index, state); }

// Sign changes per second of 16-bit PCM at 8000 Hz: twice the tone's frequency.
double crossingsPerSecond(const std::string& pcm)
{
    const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
    const size_t count = pcm.size() / 2;
    size_t crossings = 0;
    for (size_t i = 1; i < count; ++i) {
        crossings += (samples[i - 1] < 0) != (samples[i] < 0) ? 1 : 0;
    }
    return count == 0 ? 0.0 : crossings * 8000.0 / static_cast<double>(count);
}

struct TalkRig {
    TalkRig() : device(dir.path("backchannel.alaw"))
    {
        ready = pulse.ready();
        pulse.pactl("set-default-source mic");
        ready = ready && device.server.start();
    }
    std::string json() const { return Orvik::Player::Test::talkJson(device.server.url(), aLaw); }
    Orvik::Test::CTempDir dir{"manager-talk"};
    Orvik::VxPlay::Test::CPulseServer pulse;
    Device device;
    bool ready = false;
};

// A talk on the selected cell: 0 on the cell, then 4 on it and to the page, the
// microphone's tone in the back channel, the sound held while it runs, 6
// on StopTalk; the refusals on the way.
TEST(VideoWindowManagerTalk, TalkOnTheSelectedCell)
{
    TalkRig rig;
    ASSERT_TRUE(rig.ready) << rig.pulse.log() << rig.device.server.errors();
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    p.manager->SetWndNum(4);
    ASSERT_EQ(p.container->selectWindow(2), 0);
    std::string json = rig.json();
    ASSERT_EQ(p.manager->StartTalk(&json[0]), 0);
    EXPECT_EQ(p.cellOfWindow(2)->talkState(), 0);
    EXPECT_TRUE(talkStates(listener, 2).empty()) << "the start itself shows on the cell only";
    // The same request again while it is under way: refused without a word.
    EXPECT_EQ(p.manager->StartTalk(&json[0]), -1);
    EXPECT_EQ(p.cellOfWindow(2)->message(), QString());
    ASSERT_TRUE(until([&] { return p.cellOfWindow(2)->talkState() == 4; }));
    EXPECT_TRUE(until([&] { return heard(listener, 2, 4); }));

    // The microphone's 1 kHz tone reaches the device.
    const std::string tone = Orvik::Test::commandOutput(
        "ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=8000 -t 3 -f s16le -ac 1 -");
    ASSERT_EQ(tone.size(), 8000u * 2 * 3);
    const std::string backchannel = rig.dir.path("backchannel.alaw");
    {
        Orvik::VxPlay::Test::CPipeWriter microphone(rig.pulse.path("mic.fifo"),
                                                    Orvik::VxPlay::Test::Bytes(tone.begin(), tone.end()));
        ASSERT_TRUE(until([&] { return Orvik::Test::fileSize(backchannel) >= 8000 * 2; }))
            << Orvik::Test::fileSize(backchannel);
    }

    // The sound of a cell opened during talk is only marked.
    EXPECT_EQ(p.manager->OpenAudio(256), 1);
    EXPECT_TRUE(p.cellOfWindow(2)->audioState());
    EXPECT_EQ(p.manager->StopTalk(3), -1) << "another cell";
    EXPECT_EQ(p.cellOfWindow(2)->talkState(), 4);
    EXPECT_EQ(p.manager->StopTalk(-1), 0);
    EXPECT_EQ(p.cellOfWindow(2)->talkState(), 6);
    EXPECT_EQ(lastTalkState(listener, 2), 6);
    EXPECT_EQ(p.manager->StopTalk(-1), -1) << "none runs";

    // The back channel decodes to the tone (2000 sign changes a second).
    const std::string decoded = Orvik::Test::commandOutput("ffmpeg -v error -f alaw -ar 8000 -ac 1 -i '" +
                                                           backchannel + "' -f s16le -ac 1 -");
    ASSERT_GE(decoded.size(), 8000u * 2);
    // The tone's middle, away from the silence before and after it.
    const std::string middle = decoded.substr(decoded.size() / 4, decoded.size() / 2);
    EXPECT_NEAR(crossingsPerSecond(middle), 2000.0, 100.0);

    // A request pending on cell 1 refuses cell 2's with a toast there.
    ASSERT_EQ(p.container->selectWindow(1), 0);
    ASSERT_EQ(p.manager->StartTalk(&json[0]), 0);
    ASSERT_EQ(p.container->selectWindow(2), 0);
    EXPECT_EQ(p.manager->StartTalk(&json[0]), -1);
    EXPECT_EQ(p.cellOfWindow(2)->message(), QString::fromUtf8("打开对讲太频繁"));
    ASSERT_TRUE(until([&] { return p.cellOfWindow(1)->talkState() == 4; }));
    // A new request on another cell stops the running talk first.
    EXPECT_EQ(p.manager->StartTalk(&json[0]), 0);
    EXPECT_EQ(p.cellOfWindow(1)->talkState(), 6);
    ASSERT_TRUE(until([&] { return p.cellOfWindow(2)->talkState() == 4; }));
    EXPECT_EQ(p.manager->StopTalk(2), 0);
}

// A start that fails at once (no encoder for the coding, no device) keeps
// nothing: the cell and the page see 1 and the next start is not refused.
TEST(VideoWindowManagerTalk, StartThatFailsAtOnce)
{
    TalkRig rig;
    ASSERT_TRUE(rig.ready) << rig.pulse.log() << rig.device.server.errors();
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    std::string noEncoder = Orvik::Player::Test::talkJson(rig.device.server.url(), 99);
    std::string json = rig.json();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(p.manager->StartTalk(&noEncoder[0]), 0);
        EXPECT_EQ(p.cellOfWindow(0)->talkState(), 1);
        EXPECT_EQ(lastTalkState(listener, 0), 1);
    }
    EXPECT_EQ(p.manager->StopTalk(-1), -1) << "nothing left to stop";
    std::string notJson = "not a talk";
    EXPECT_EQ(p.manager->StartTalk(&notJson[0]), -1);
    ASSERT_EQ(p.manager->StartTalk(&json[0]), 0);
    ASSERT_TRUE(until([&] { return p.cellOfWindow(0)->talkState() == 4; }));
    EXPECT_EQ(p.manager->StopTalk(0), 0);
}

// Guards against a cell left showing its request (0) after the talk was
// stopped before it started: the cell ends (6), the page hears it, and the
// stopped talker's late events change nothing.
TEST(VideoWindowManagerTalk, StopWhileRequested)
{
    TalkRig rig;
    ASSERT_TRUE(rig.ready) << rig.pulse.log() << rig.device.server.errors();
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    std::string json = rig.json();
    // No events are handled in between: the talk is still requested at the stop.
    ASSERT_EQ(p.manager->StartTalk(&json[0]), 0);
    ASSERT_EQ(p.cellOfWindow(0)->talkState(), 0);
    EXPECT_EQ(p.manager->StopTalk(-1), 0);
    EXPECT_EQ(p.cellOfWindow(0)->talkState(), 6);
    EXPECT_EQ(talkStates(listener, 0), std::vector<long>{6});
    QCoreApplication::processEvents();
    EXPECT_EQ(p.cellOfWindow(0)->talkState(), 6);
    EXPECT_EQ(p.manager->StopTalk(-1), -1);
}

// One talk in the process: a second manager's start ends the first's talk
// through it, and the first's stop and destructor leave the second's alone.
TEST(VideoWindowManagerTalk, TwoManagers)
{
    TalkRig rig;
    ASSERT_TRUE(rig.ready) << rig.pulse.log() << rig.device.server.errors();
    std::unique_ptr<Page> first(new Page);
    Page second;
    CListener firstListener;
    CListener secondListener;
    first->manager->SetListerner(&firstListener);
    second.manager->SetListerner(&secondListener);
    std::string json = rig.json();
    ASSERT_EQ(first->manager->StartTalk(&json[0]), 0);
    ASSERT_TRUE(until([&] { return first->cellOfWindow(0)->talkState() == 4; }));

    ASSERT_EQ(second.manager->StartTalk(&json[0]), 0);
    EXPECT_EQ(first->cellOfWindow(0)->talkState(), 6);
    EXPECT_EQ(lastTalkState(firstListener, 0), 6);
    ASSERT_TRUE(until([&] { return second.cellOfWindow(0)->talkState() == 4; }));

    // The first has no talk of its own: its stop and its end touch nothing.
    EXPECT_EQ(first->manager->StopTalk(0), -1);
    first.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(second.cellOfWindow(0)->talkState(), 4);
    // "Whatever talk runs" from the owner itself.
    EXPECT_EQ(second.manager->StopTalk(-1), 0);
    EXPECT_EQ(second.cellOfWindow(0)->talkState(), 6);
    EXPECT_EQ(lastTalkState(secondListener, 0), 6);
    EXPECT_EQ(second.manager->StopTalk(-1), -1);
}

// The speaker's samples recorded from now on, once a second of them is in.
Orvik::VxPlay::Test::Samples nextSecond(const Orvik::VxPlay::Test::CSinkRecording& speaker)
{
    const size_t from = speaker.samples();
    EXPECT_TRUE(speaker.waitFor(from + Orvik::VxPlay::Test::kRecordRate));
    const Orvik::VxPlay::Test::Samples all = speaker.read();
    return Orvik::VxPlay::Test::Samples(all.begin() + std::min(from, all.size()), all.end());
}

size_t loud(const Orvik::VxPlay::Test::Samples& samples)
{
    size_t n = 0;
    for (int16_t s : samples) {
        n += std::abs(s) > 1500 ? 1 : 0;
    }
    return n;
}

// Sign changes per second of the speaker's samples.
double speakerCrossings(const Orvik::VxPlay::Test::Samples& samples)
{
    size_t crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        crossings += (samples[i - 1] < 0) != (samples[i] < 0) ? 1 : 0;
    }
    return samples.empty() ? 0.0
                           : crossings * static_cast<double>(Orvik::VxPlay::Test::kRecordRate) / samples.size();
}

// The speaker (a null sink) plays a cell's 1 kHz sound only while the cell's
// sound is open and the cell selected, and the device's 440 Hz talk audio in
// its place during talk; the sound comes back when the talk ends.
TEST(VideoWindowManagerTalk, SoundFollowsTheSelectionAndYieldsToTalk)
{
    TalkRig rig;
    ASSERT_TRUE(rig.ready) << rig.pulse.log() << rig.device.server.errors();
    Orvik::VxPlay::Test::CSinkRecording speaker(rig.pulse, "speaker.raw");
    ASSERT_TRUE(speaker.ready());
    Orvik::StreamSvr::Rig::ServerOptions o;
    o.clip = Orvik::StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=8000 -t 120 "
        "-c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p -c:a pcm_alaw -shortest -f mov",
        "mov");
    o.audio = "alaw";
    o.transports = "tcp";
    Orvik::StreamSvr::Rig::CRtspServer camera(o);
    ASSERT_TRUE(camera.start()) << camera.errors();

    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    p.manager->SetWndNum(4);
    const std::string url = camera.url();
    ASSERT_EQ(p.manager->StartVideo(url.c_str(), false, false, QString(), QStringLiteral("gate"), 1, 1, false), 1);
    ASSERT_EQ(p.manager->StartVideo(url.c_str(), false, false, QString(), QStringLiteral("yard"), 1, 1, false), 1);
    ASSERT_TRUE(until([&] { return listener.count("firstFrame") == 2; }));
    auto second = [&] {
        QCoreApplication::processEvents();
        return nextSecond(speaker);
    };
    EXPECT_LT(loud(second()), 100u) << "no sound is open";

    ASSERT_EQ(p.container->selectWindow(0), 0);
    ASSERT_EQ(p.manager->OpenAudio(256), 1);
    EXPECT_TRUE(p.cellOfWindow(0)->audioState());
    Orvik::VxPlay::Test::Samples heard;
    ASSERT_TRUE(until([&] {
        heard = second();
        return loud(heard) > 10000 && std::abs(speakerCrossings(heard) - 2000.0) < 150.0;
    })) << speakerCrossings(heard);

    // Another cell selected: cell 0's sound closes, its mark stays.
    ASSERT_EQ(p.container->selectWindow(1), 0);
    EXPECT_TRUE(p.cellOfWindow(0)->audioState());
    ASSERT_TRUE(until([&] { return loud(second()) < 100; }));
    // Back on cell 0: its sound again.
    ASSERT_EQ(p.container->selectWindow(0), 0);
    ASSERT_TRUE(until([&] { return loud(second()) > 10000; }));

    // Talk on cell 0: the device's 440 Hz in place of the cell's 1 kHz.
    std::string json = rig.json();
    ASSERT_EQ(p.manager->StartTalk(&json[0]), 0);
    ASSERT_TRUE(until([&] { return p.cellOfWindow(0)->talkState() == 4; }));
    ASSERT_TRUE(until([&] {
        heard = second();
        return loud(heard) > 10000 && std::abs(speakerCrossings(heard) - 880.0) < 100.0;
    })) << speakerCrossings(heard);
    // The sound button during talk only tells the user to wait.
    emit p.container->sgnOpenAudio(1, true);
    EXPECT_EQ(p.cellOfWindow(1)->message(), QString::fromUtf8("语音对讲中，请稍后再试"));
    EXPECT_FALSE(p.cellOfWindow(1)->audioState());
    // It selected cell 1; during talk the selection moves no sound.
    EXPECT_EQ(p.manager->GetSelectWndIndex(), 1);
    ASSERT_EQ(p.container->selectWindow(0), 0);

    // The talk ends: the selected cell's sound comes back.
    EXPECT_EQ(p.manager->StopTalk(-1), 0);
    ASSERT_TRUE(until([&] {
        heard = second();
        return loud(heard) > 10000 && std::abs(speakerCrossings(heard) - 2000.0) < 150.0;
    })) << speakerCrossings(heard);
    EXPECT_EQ(p.manager->StopAudio(256), 1);
    EXPECT_FALSE(p.cellOfWindow(0)->audioState());
    ASSERT_TRUE(until([&] { return loud(second()) < 100; }));
    EXPECT_EQ(p.manager->StopAllVideo(), 0);
}

} // namespace
