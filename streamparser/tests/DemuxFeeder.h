// Drives a demultiplexer the way a stream handle does: the stream goes in
// as pieces of random length, each attached to one logical input and parsed
// in one pass, and every record handed out is copied at once, with the bytes
// its pointers name (valid only until the next piece).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "streamparser/core/LogicData.h"
#include "streamparser/core/StreamParseBase.h"

namespace Orvik {
namespace StreamParser {
namespace Feed {

struct FedFrame {
    // The pointers in it are stale; the bytes they named follow.
    SP_FRAME_INFO info;
    std::string body;
    std::string frame;
    std::string ext9cData;
    std::string extb0Data;
    std::string extb1Text;
    int64_t frameOffset = -1;
};

inline std::string bytesAt(const void* at, int length)
{
    return at == nullptr || length <= 0 ? std::string() : std::string(static_cast<const char*>(at), length);
}

class CFrameCollector : public IFrameCallBack {
public:
    explicit CFrameCollector(CLogicData* input = nullptr)
        : m_input(input)
    {
    }

    int32_t OnFrame(const SP_FRAME_INFO* info) override
    {
        FedFrame fed;
        fed.info = *info;
        fed.body = bytesAt(info->body, info->body_length);
        fed.frame = bytesAt(info->frame, info->frame_length);
        fed.ext9cData = bytesAt(info->ext9c_data, info->ext9c_length);
        fed.extb0Data = bytesAt(info->extb0_data, info->extb0_length);
        fed.extb1Text = bytesAt(info->extb1_text, info->extb1_length);
        if (m_input != nullptr && info->parse_status != SP_STATUS_LOST_FRAME) {
            int64_t body = 0;
            m_input->GetFrameFilePos(&body, &fed.frameOffset);
        }
        frames.push_back(std::move(fed));
        return 0;
    }

    std::vector<FedFrame> frames;

private:
    CLogicData* m_input;
};

// Piece lengths from 1 to maxPiece, every order of magnitude as likely.
inline size_t randomPiece(std::mt19937& random, size_t maxPiece)
{
    std::uniform_real_distribution<double> exponent(0.0, std::log(static_cast<double>(maxPiece) + 1));
    size_t length = static_cast<size_t>(std::exp(exponent(random)));
    return length < 1 ? 1 : length > maxPiece ? maxPiece : length;
}

// Feeds the stream in pieces; the records in the order handed out. Each
// piece is a copy of its own, as the demultiplexer may decrypt in place.
inline std::vector<FedFrame> feedPieces(IStreamAnalzyer& demux, const std::string& stream, std::mt19937& random,
    size_t maxPiece = 65536)
{
    CLogicData input;
    input.Init(0);
    CFrameCollector collector(&input);
    std::vector<uint8_t> piece;
    std::vector<uint8_t> previous;
    for (size_t at = 0; at < stream.size();) {
        size_t length = maxPiece == 0 ? stream.size() - at : std::min(randomPiece(random, maxPiece), stream.size() - at);
        previous.swap(piece);
        piece.assign(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
        input.SetInputData(piece.data(), static_cast<int>(piece.size()));
        demux.ParseData(&input, &collector);
        at += length;
    }
    return std::move(collector.frames);
}

// The whole stream in one piece.
inline std::vector<FedFrame> feedWhole(IStreamAnalzyer& demux, const std::string& stream)
{
    std::mt19937 unused;
    return feedPieces(demux, stream, unused, 0);
}

} // namespace Feed
} // namespace StreamParser
} // namespace Orvik
