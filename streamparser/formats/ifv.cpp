/*
 * Passes both calls straight to one raw H.264 parser, so stream state carries over between them in
 * m_h264.
 */
#include "streamparser/formats/ifv.h"

namespace Orvik {
namespace StreamParser {

int32_t CIfvStream::ParseData(CLogicData* input, IFrameCallBack* callback) { return m_h264.ParseData(input, callback); }

int32_t CIfvStream::ParseEnd(CLogicData* input, IFrameCallBack* callback) { return m_h264.ParseEnd(input, callback); }

} // namespace StreamParser
} // namespace Orvik
