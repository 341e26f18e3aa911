// The public face of one RTSP client session: chooses the session by
// transport protocol, prepares it before the start (options, extra headers,
// credentials) and forwards every operation to it.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "streamapp/rtsp/client/RtspClientSessionImpl.h"

namespace Orvik {
namespace StreamApp {

// No lock of its own: the owner serialises the calls; close takes the
// session's state lock.
class CRtspClientSession {
public:
    // Transport protocols.
    enum { transUdp = 0, transTcp = 1, transMulticast = 2 };
    // setOption numbers.
    enum {
        optRtpOptimizing = 0,
        optKeepAliveMethod = 1,
        optKeepAliveInterval = 2,
        optBackChannel = 3,
        optEncryptInfo = 4,
        optRecvBuffers = 5,
        optSumVerifyOptimizing = 6,
        optPacketType = 7,
    };
    // The method number of addExtraHeader that stands for every request.
    enum { everyRequest = rtspUnknown };

    // Null for a protocol above 2. The packet flag sets packet type 2 (RTP).
    static CRtspClientSession* create(int transProtocol, bool packetFlag);

    int Init(const char* url, int ownerId, int sock, const CRtspClientSessionImpl::TraceCallback& trace);
    int InitEx(const char* url, int ownerId, int kind, NetFramework::CSock* sock, const char* pemPath,
        const CRtspClientSessionImpl::TraceCallback& trace);
    // Closes the session and frees the facade, which the caller forgets.
    void close();
    // The session's messages for its owner, in the order they were raised
    // (CRtspClientSessionImpl::keepOwnerMessages).
    void keepOwnerMessages();
    std::vector<std::pair<int, int>> takeOwnerMessages();
    // Hands the owner's messages of *session to deliver, one thread at a
    // time: the reactor may run two messages of the session at once on two
    // threads, and a thread that finds another delivering (the flag, under
    // lock) leaves its message to that one. The session pointer is read
    // under lock at each round, so a close meanwhile ends the delivery.
    template <typename Deliver>
    static void deliverOwnerMessages(
        std::mutex& lock, bool& delivering, CRtspClientSession* const& session, Deliver deliver)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (delivering) {
                return;
            }
            delivering = true;
        }
        for (;;) {
            std::vector<std::pair<int, int>> messages;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (session != nullptr) {
                    messages = session->takeOwnerMessages();
                }
                if (messages.empty()) {
                    delivering = false;
                    return;
                }
            }
            for (const std::pair<int, int>& message : messages) {
                deliver(message.first, message.second);
            }
        }
    }

    // Before Init; 0 or -1.
    int setOption(int option, const void* value, int length);
    // Before Init: the DESCRIBE and SETUP answers' Content-Base moves the url
    // (the relay's remote servers name the base of their tracks there).
    void setUseContentBase(bool on);
    int addExtraHeader(const char* name, const char* value, int method);
    int SetAuthrization(const char* user, const char* password);
    // OPTIONS or GET_PARAMETER with the body, past the client request queue.
    int sendUserDefinedMsg(const char* body, int method);

    int send_setup_request(int mediaIndex);
    int Play();
    int pause();
    int Teardown(int mediaIndex);
    int Record(int mediaIndex);
    // SET_PARAMETER asking the server for a key frame; true.
    bool forceIFrame();
    // Talk audio (or, in push mode, a pushed frame) for the server; the
    // sender's result, -1 without a talk section.
    int sendTalk(StreamSvr::CMediaFrame& frame, int mediaIndex);
    // The push (RECORD) form: before Init; frames then go by pushFrame.
    void setPushMode();
    int pushFrame(int mediaIndex, StreamSvr::CMediaFrame& frame);
    void setPlayInfo(const RangeInfo& range, double speed, uint8_t scaleIsScale);
    int attachDataProc(int packetType, const StreamSvr::CMediaSession::DataProc& proc);
    int detachDataProc(int packetType);
    void setPacketType(int packetType);
    void setEncryptInfo(const EncryptInfo& info);

    // The description text into buffer; length is its size in and the
    // text's length out (no terminating zero).
    int getSdp(char* buffer, int& length);
    // Media sections of the description, 0 before it came.
    int getMediaCount();
    // The media kind and direction of one section, as the description
    // parser names them.
    void getMediaInfo(int mediaIndex, int& type, int& direction);
    // The description's range attribute; 0, or -1 when there is none.
    int getRange(StreamSvr::SdpRange& result);
    // The session's description parser. A description is taken into it by
    // the DESCRIBE or ANNOUNCE answer (and again after a redirect): read it
    // once MSG_RTSP_READY came.
    const StreamSvr::CSdpParser* getSdpParser();
    // The SSRC the SETUP answer of that media index named (0 when it named
    // none); -1 when no SETUP answer is for it.
    int64_t getSetupSsrc(int mediaIndex);

private:
    explicit CRtspClientSession(CRtspClientSessionImpl* impl);
    ~CRtspClientSession() = default;
    CRtspClientSession(const CRtspClientSession&) = delete;
    CRtspClientSession& operator=(const CRtspClientSession&) = delete;

    CRtspClientSessionImpl* m_impl;
};

} // namespace StreamApp
} // namespace Orvik
