// One table of requests: how each exchange record is set up and the exact
// text the builder must make of it. The unit test compares the texts, the
// peers test sends them to tshark's RTSP dissector.
#pragma once

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "streamapp/rtsp/RtspInfo.h"

namespace Orvik {
namespace StreamApp {
namespace RequestTest {

// Pairs a function that fills an exchange record with the exact bytes expected from it, so one
// table serves both a string comparison and a protocol dissector. requestTexts() builds the table
// anew on each call, and its lambdas use addSetup for SETUP transports and clockTime for clock
// ranges. A lambda touches just the fields its case needs, so what the text shows for the rest is
// the record's own default. The texts are whole requests, so header order, number formatting and
// the closing blank line all belong to the expectation.
struct RequestText {
    const char* name;
    int method;
    std::function<void(RtspInfo&)> setUp;
    std::string text;
};

// Appends one track, so a lambda can adjust setups[0] afterwards. The port pair is first and first
// + 1 whatever the mode: the cases expect it as interleaved channels for modes 0 and 3, as ports
// for 1 and 4, and not written at all for 2. In the same way packet type 9 is expected as VX/RTP,
// 0 as VX/AVP and 2 as RTP/AVP.
inline void addSetup(RtspInfo& info, int mode, int packetType, uint32_t first, const char* control = "trackID=0")
{
    RtspSetupInfo setup;
    setup.mediaIndex = 0;
    setup.control = control;
    setup.transport.transMode = mode;
    setup.transport.packetType = packetType;
    setup.transport.clientPort[0] = first;
    setup.transport.clientPort[1] = first + 1;
    info.setups.push_back(setup);
}

// Stores the parts as given, without a range check. Hundredths of 25 are expected as 030405.25Z,
// while 0 drops the fraction, as in 040000Z.
inline ClockTime clockTime(int year, int month, int day, int hour, int minute, int second, int hundredths)
{
    ClockTime time;
    time.year = year;
    time.month = month;
    time.day = day;
    time.hour = hour;
    time.minute = minute;
    time.second = second;
    time.hundredths = hundredths;
    return time;
}

// Every case starts from a record whose url is rtsp://127.0.0.1:8554/live
// and which is sent with CSeq 7.
inline std::vector<RequestText> requestTexts()
{
    // Used for the expected texts alone, since the lambdas capture nothing. It must equal the url
    // the caller puts in the record, or the cases built from it fail together.
    const std::string url = "rtsp://127.0.0.1:8554/live";
    return {
        { "minimal OPTIONS", rtspOptions, [](RtspInfo&) {}, "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n" },
        { "OPTIONS with agent, session and extra headers", rtspOptions,
            [](RtspInfo& info) {
                info.userAgent = "Tester/1.0";
                info.session = "AB12";
                info.options.extraHeaders.push_back({ "Require", "implicit-play", 'r' });
                // Replaces the userAgent value in its place after CSeq instead of adding a second
                // User-Agent line. Connect-Type matches no header already there and is expected
                // last, after the OPTIONS record's own Require.
                info.extraHeaders.push_back({ "User-Agent", "Other/2.0", 'r' });
                info.extraHeaders.push_back({ "Connect-Type", "p2p", 'r' });
            },
            "OPTIONS " + url
                + " RTSP/1.0\r\nCSeq: 7\r\nUser-Agent: Other/2.0\r\nSession: AB12\r\nRequire: implicit-play\r\n"
                  "Connect-Type: p2p\r\n\r\n" },
        { "DESCRIBE", rtspDescribe, [](RtspInfo&) {},
            "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 7\r\nAccept: application/sdp\r\n\r\n" },
        { "ANNOUNCE with a body", rtspAnnounce,
            [](RtspInfo& info) {
                info.announce.contentType = "application/sdp";
                // Three characters and a CRLF make the expected Content-Length of 5; the blank
                // line before the body is not counted.
                info.announce.body = "v=0\r\n";
            },
            "ANNOUNCE " + url
                + " RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 5\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n" },
        { "SET_PARAMETER with a body of no type", rtspSetParameter,
            [](RtspInfo& info) { info.parameter.body = "a: 1\r\n"; },
            "SET_PARAMETER " + url
                + " RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 6\r\nContent-Type: text/parameters\r\n\r\na: 1\r\n" },
        { "GET_PARAMETER without a body", rtspGetParameter, [](RtspInfo& info) { info.session = "AB12"; },
            "GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 7\r\nSession: AB12\r\n\r\n" },
        { "SETUP VX/RTP/TCP", rtspSetup, [](RtspInfo& info) { addSetup(info, 0, 9, 0); },
            "SETUP " + url
                + "/trackID=0 RTSP/1.0\r\nCSeq: 7\r\n"
                  "Transport: VX/RTP/TCP;unicast;interleaved=0-1;mode=play\r\n\r\n" },
        { "SETUP VX/AVP/TCP for talk", rtspSetup,
            [](RtspInfo& info) {
                // Mode 3 is expected in the same interleaved form as mode 0, here with channels
                // 2-3.
                addSetup(info, 3, 0, 2);
                // Expected as mode=record; the unicast cases that leave this field alone and write
                // a mode item show mode=play.
                info.setups[0].mode = "record";
            },
            "SETUP " + url
                + "/trackID=0 RTSP/1.0\r\nCSeq: 7\r\n"
                  "Transport: VX/AVP/TCP;unicast;interleaved=2-3;mode=record\r\n\r\n" },
        { "SETUP RTP/AVP/TCP with an absolute control", rtspSetup,
            [](RtspInfo& info) { addSetup(info, 0, 2, 4, "rtsp://127.0.0.1:8554/other/stream=1"); },
            "SETUP rtsp://127.0.0.1:8554/other/stream=1 RTSP/1.0\r\nCSeq: 7\r\n"
            "Transport: RTP/AVP/TCP;unicast;interleaved=4-5;mode=play\r\n\r\n" },
        { "SETUP UDP client ports under a url ending in a slash", rtspSetup,
            [](RtspInfo& info) {
                // The control is joined with a single slash: /live/ and stream=1 give
                // /live/stream=1, just as /live and trackID=0 give /live/trackID=0.
                info.url += "/";
                addSetup(info, 1, 2, 5000, "stream=1");
            },
            "SETUP " + url
                + "/stream=1 RTSP/1.0\r\nCSeq: 7\r\n"
                  "Transport: RTP/AVP/UDP;unicast;client_port=5000-5001;mode=play\r\n\r\n" },
        { "SETUP multicast to a destination", rtspSetup,
            [](RtspInfo& info) {
                addSetup(info, 4, 2, 6000);
                // A destination changes the form of the ports: port=6000-6001 with the ttl after
                // it. The next case leaves it unset and expects client_port=6000-6001 and no ttl.
                info.setups[0].transport.destination = "224.2.0.1";
                info.setups[0].transport.ttl = 16;
            },
            "SETUP " + url
                + "/trackID=0 RTSP/1.0\r\nCSeq: 7\r\n"
                  "Transport: RTP/AVP;multicast;destination=224.2.0.1;port=6000-6001;ttl=16\r\n\r\n" },
        { "SETUP multicast by client ports", rtspSetup, [](RtspInfo& info) { addSetup(info, 4, 2, 6000); },
            "SETUP " + url
                + "/trackID=0 RTSP/1.0\r\nCSeq: 7\r\n"
                  "Transport: RTP/AVP;multicast;client_port=6000-6001\r\n\r\n" },
        { "SETUP VXTP", rtspSetup, [](RtspInfo& info) { addSetup(info, 2, 0, 0); },
            "SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 7\r\nTransport: VX/AVP/VXTP;unicast\r\n\r\n" },
        { "PLAY at normal speed from npt 0", rtspPlay,
            [](RtspInfo& info) {
                info.session = "AB12";
                info.play.range.kind = RangeInfo::npt;
                info.play.range.nptStart = 0;
                // An end of 0 means open, so the text stops at the dash. The untouched scale adds
                // neither a Scale nor a Speed header.
                info.play.range.nptEnd = 0;
            },
            "PLAY " + url + " RTSP/1.0\r\nCSeq: 7\r\nSession: AB12\r\nRange: npt=0.000000-\r\n\r\n" },
        { "PLAY with Scale 1 and an npt range", rtspPlay,
            [](RtspInfo& info) {
                // Asks for the Scale header even at normal speed, giving Scale: 1.000 where the
                // case before has no such line.
                info.play.scaleIsScale = 1;
                info.play.range.kind = RangeInfo::npt;
                info.play.range.nptStart = 1.5;
                info.play.range.nptEnd = 20;
            },
            "PLAY " + url + " RTSP/1.0\r\nCSeq: 7\r\nScale: 1.000\r\nRange: npt=1.500000-20.000000\r\n\r\n" },
        { "PLAY with Speed, its own url and a clock range", rtspPlay,
            [](RtspInfo& info) {
                // Without scaleIsScale the same number goes out as Speed: 2.000.
                info.play.scale = 2;
                // Takes the place of the record's url in the request line.
                info.play.url = "rtsp://127.0.0.1:8554/play";
                info.play.range.kind = RangeInfo::clock;
                info.play.range.clockStart = clockTime(2020, 1, 2, 3, 4, 5, 25);
                info.play.range.clockEnd = clockTime(2020, 1, 2, 4, 0, 0, 0);
            },
            "PLAY rtsp://127.0.0.1:8554/play RTSP/1.0\r\nCSeq: 7\r\nSpeed: 2.000\r\n"
            "Range: clock=20200102T030405.25Z-20200102T040000Z\r\n\r\n" },
        { "PLAY full with an open clock range", rtspPlay,
            [](RtspInfo& info) {
                // Zero is written as the word full, not as 0.000.
                info.play.scale = 0;
                info.play.scaleIsScale = 1;
                info.play.range.kind = RangeInfo::clock;
                // The untouched clockEnd leaves the range open. An untouched start is not dropped
                // in that way: the RECORD case below expects it as zeros, 00000000T000000Z.
                info.play.range.clockStart = clockTime(2021, 12, 31, 23, 59, 58, 0);
            },
            "PLAY " + url + " RTSP/1.0\r\nCSeq: 7\r\nScale: full\r\nRange: clock=20211231T235958Z-\r\n\r\n" },
        { "PLAY backwards with a byte range", rtspPlay,
            [](RtspInfo& info) {
                // The sign is kept, so reverse play is Scale: -4.000.
                info.play.scale = -4;
                info.play.scaleIsScale = 1;
                info.play.range.kind = RangeInfo::byte;
                info.play.range.byteStart = 100;
                info.play.range.byteEnd = 2000;
            },
            "PLAY " + url + " RTSP/1.0\r\nCSeq: 7\r\nScale: -4.000\r\nRange: byte=100-2000\r\n\r\n" },
        { "PLAY with an open byte range", rtspPlay,
            [](RtspInfo& info) {
                info.play.range.kind = RangeInfo::byte;
                info.play.range.byteStart = 0;
                // Byte ranges mark an open end with this constant, unlike npt ranges, where an end
                // of 0 does it.
                info.play.range.byteEnd = RangeInfo::byteOpenEnd;
            },
            "PLAY " + url + " RTSP/1.0\r\nCSeq: 7\r\nRange: byte=0-\r\n\r\n" },
        { "PLAY without a range", rtspPlay,
            [](RtspInfo& info) {
                info.play.range.kind = RangeInfo::npt;
                // A negative start leaves out the whole Range header, whereas a start of 0 is a
                // real position and is written.
                info.play.range.nptStart = -1;
            },
            "PLAY " + url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n" },
        { "RECORD with a clock range of no date", rtspRecord,
            [](RtspInfo& info) { info.record.range.kind = RangeInfo::clock; },
            "RECORD " + url + " RTSP/1.0\r\nCSeq: 7\r\nRange: clock=00000000T000000Z-\r\n\r\n" },
        { "PAUSE", rtspPause, [](RtspInfo& info) { info.session = "AB12"; },
            "PAUSE " + url + " RTSP/1.0\r\nCSeq: 7\r\nSession: AB12\r\n\r\n" },
        { "TEARDOWN with its own url", rtspTeardown,
            [](RtspInfo& info) {
                info.session = "AB12";
                // Used exactly as given, so the trailing slash stays in the request line.
                info.teardown.url = "rtsp://127.0.0.1:8554/live/";
            },
            "TEARDOWN rtsp://127.0.0.1:8554/live/ RTSP/1.0\r\nCSeq: 7\r\nSession: AB12\r\n\r\n" },
    };
}

} // namespace RequestTest
} // namespace StreamApp
} // namespace Orvik
