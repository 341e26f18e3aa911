// One session description (SDP, RFC 4566): parsed from text, queried,
// built or changed by its owner, and printed back as text.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace Orvik {
namespace StreamSvr {

// Text fields are NUL-terminated; their capacity includes the NUL.
struct SdpConnection {
    char networkType[16];
    char addressType[16];
    char address[64];
    int32_t addressCount;
    uint8_t ttl;
};

struct SdpBandwidth {
    char modifier[16];
    uint64_t value;
};

struct SdpTime {
    uint64_t start;
    uint64_t stop;
};

struct SdpZoneAdjustment {
    uint64_t time;
    char offset[16];
};

struct SdpKey {
    char method[32];
    std::string key;
};

struct SdpAttribute {
    char name[32];
    std::string value; // empty for flag attributes
};

struct SdpClockTime {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t hundredths;
};

// The "range" attribute.
struct SdpRange {
    enum Type { typeNpt = 0, typeClock = 1, typeByte = 2, typeNone = 4 };
    int32_t type;
    union {
        struct {
            double start;
            double end; // -1.0: open
        } npt;
        struct {
            uint64_t start;
            uint64_t end; // all ones: open
        } byte;
        struct {
            SdpClockTime start;
            SdpClockTime end; // year 0: open
        } clock;
    };
};

// Used by one thread at a time; no locks.
class CSdpParser {
public:
    enum MediaType { mediaAudio = 0, mediaVideo = 1, mediaText = 2, mediaApplication = 3, mediaMessage = 4, mediaOther = 5 };
    enum Direction { directionSendRecv = 0, directionSendOnly = 1, directionRecvOnly = 2, directionNone = 3 };
    enum VideoEncode { videoH264 = 0, videoMpeg4 = 1, videoH265 = 2, videoSvac = 3, videoUnknown = 4 };
    enum AudioEncode { audioPcmu = 0, audioPcma = 1, audioAac = 2, audioMpa = 3, audioUnknown = 4 };

    CSdpParser();
    ~CSdpParser();
    CSdpParser(const CSdpParser&) = delete;
    // Parses the other's printed text.
    CSdpParser& operator=(const CSdpParser& other);

    // Replaces the session; bad lines are skipped. -1 only when the text
    // cannot be taken at all.
    int parse(const char* text);
    // Valid until the next call or change.
    const char* getSdpString();

    int setOrigin(const char* username, uint64_t sessionId, uint64_t sessionVersion, const char* networkType,
                  const char* addressType, const char* address);
    int setSessionName(const char* name);
    int setSessionInfo(const char* info);
    int setUri(const char* uri);
    int addEmail(const char* email);
    int addPhone(const char* phone);
    int addBandwidth(const char* modifier, uint64_t value);
    int addTime(uint64_t start, uint64_t stop);
    int addZoneAdjustment(uint64_t time, const char* offset);
    int setSessionKey(const char* method, const char* key);
    // A null value removes the attribute.
    int addSessionAttribute(const char* name, const char* value);
    // Null types mean "IN" and "IP4".
    int setSessionConnection(const char* address, uint8_t ttl, int addressCount, const char* networkType = nullptr,
                             const char* addressType = nullptr);
    int clearSessionConnection();
    int setRange(const SdpRange& range);
    // Track ids 0 to 7; the section gets the control "trackID=<id>".
    int addMedia(const char* media, int port, int portCount, const char* protocol, const char* format, int trackId);
    int removeMedia(int index);
    int addMediaAttribute(int index, const char* name, const char* value);
    int setMediaConnection(int index, const char* address, uint8_t ttl, int addressCount,
                           const char* networkType = nullptr, const char* addressType = nullptr);
    int clearMediaConnection(int index);
    int setMediaPort(int index, int port);
    int setMediaKey(int index, const char* method, const char* key);

    int getMediaTotal() const;
    int getMediaType(int index) const;
    const char* getMediaControl(int index) const;
    int getTrackIdByControl(const char* control) const;
    const char* getMediaAttribute(int index, const char* name) const;
    int getMediaPort(int index) const;
    int getPayloadType(int index) const;
    int getMediaConnections(int index, std::list<SdpConnection>& connections) const;
    int getSessionConnections(std::list<SdpConnection>& connections) const;
    // The rtpmap encoding name; its length, or -1.
    int getEncodingName(int index, char* name, int size) const;
    // The rtpmap clock rate, or -1.
    int getSampleRate(int index) const;
    int getAudioChannels(int index) const;
    int getMediaDirection(int index) const;
    int getVideoEncodeType(int* index) const;
    int getAudioEncodeType(int* index) const;
    int getVideoFrameRate(int* payloadType) const;
    int getRange(SdpRange* range) const;
    // 0 when the private packetisation is announced, 2 otherwise.
    int getPacketizationSupported() const;
    int isRtpPayloadSupported() const;
    // The MIKEY message of "key-mgmt" without its "mikey " prefix; size in:
    // the buffer's, out: the message's length.
    int getMikeyMessage(char* message, int* size) const;

private:
    struct Internal;
    Internal* m_internal;
};

} // namespace StreamSvr
} // namespace Orvik
