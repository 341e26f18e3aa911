/*
 * Takes a stream from raw pieces to queued frame records. ParseData stores each piece in m_input
 * and, until the format is settled, also in m_detectInput, from which detectAndCreate finds the
 * type and creates the demultiplexer. That object then parses m_input with this one as its
 * callback; OnFrame queues the records and GetOneFrame takes them out in order. Init or
 * InitWithType comes before the first piece.
 */
#include "streamparser/core/StreamAnalyzer.h"

#include <new>

#include "streamparser/core/ResultCode.h"
#include "streamparser/formats/registry.h"

namespace Orvik {
namespace StreamParser {

CStreamAnalyzer::CStreamAnalyzer(int32_t bufferHint)
    : m_bufferHint(bufferHint)
{
}

CStreamAnalyzer::~CStreamAnalyzer()
{
    Reset();
}

int32_t CStreamAnalyzer::record(int32_t code)
{
    // Success does not clear the stored code, so GetLastError gives the latest recorded failure
    // even after later calls succeed.
    if (code != SP_OK) {
        m_error.m_code = code;
    }
    return code;
}

int32_t CStreamAnalyzer::Init()
{
    m_detectInput.Init(m_bufferHint);
    return m_input.Init(m_bufferHint);
}

int32_t CStreamAnalyzer::InitWithType(int32_t type)
{
    m_streamType = type;
    return Init();
}

int32_t CStreamAnalyzer::ParseData(uint8_t* data, int32_t length)
{
    m_frames.clear();
    int32_t result = m_input.SetInputData(data, length);
    if (result != SP_OK) {
        return record(result);
    }
    if (!m_ready) {
        result = m_detectInput.SetInputData(data, length);
        if (result == SP_OK) {
            result = detectAndCreate();
        }
        if (result != SP_OK) {
            return record(result);
        }
        m_ready = true;
    }
    // The type can be known while NewDemux has nothing for it; pieces are then accepted but yield
    // no frames.
    if (!m_demux) {
        return SP_OK;
    }
    // Passed on before each piece, so a key set between two pieces applies from the next one.
    m_demux->SetKey(m_keyType, m_key.data(), static_cast<int32_t>(m_key.length()));
    return record(m_demux->ParseData(&m_input, this));
}

int32_t CStreamAnalyzer::detectAndCreate()
{
    if (m_streamType == 0) {
        m_streamType = m_detector.DetectStreamType(&m_detectInput);
    }
    if (m_streamType != 0) {
        m_demux.reset(NewDemux(m_streamType));
        if (m_demux && m_demux->Init() != SP_OK) {
            m_demux.reset();
            // m_streamType stays set, so the next attempt skips detection and goes straight to
            // creation.
            return record(SP_ERR_MEMORY);
        }
        return SP_OK;
    }
    const int size = m_input.GetSize();
    // SaveRemain takes the offset to keep from: 0 keeps everything for the next attempt, while at
    // 1048577 bytes the offset 1048573 keeps the last four.
    if (size > detectRetention) {
        m_input.SaveRemain(size - 4);
        m_detectInput.Clear();
    } else if (size > 0) {
        m_input.SaveRemain(0);
    }
    return record(SP_ERR_UNRECOGNISED);
}

IStreamAnalzyer* CStreamAnalyzer::NewDemux(int32_t type)
{
    return CreateStreamAnalyzer(type);
}

int32_t CStreamAnalyzer::GetOneFrame(SP_FRAME_INFO* frame)
{
    if (m_frames.empty()) {
        return SP_ERR_EMPTY;
    }
    *frame = m_frames.front();
    m_frames.pop_front();
    return SP_OK;
}

int32_t CStreamAnalyzer::GetRemainData(uint8_t** data, int32_t* length)
{
    return record(m_input.GetRemain(data, length));
}

int32_t CStreamAnalyzer::ParseEnd()
{
    if (!m_demux) {
        return SP_ERR_UNRECOGNISED;
    }
    return m_demux->ParseEnd(&m_input, this);
}

int32_t CStreamAnalyzer::Reset()
{
    // The demultiplexer, type and key stay, so later pieces are parsed as the same format without
    // new detection.
    m_frames.clear();
    m_input.Clear();
    return SP_OK;
}

int32_t CStreamAnalyzer::SetKey(int32_t type, const uint8_t* key, int32_t length)
{
    m_keyType = type;
    if (key == nullptr || length <= 0 || m_key.Alloc(static_cast<uint32_t>(length)) != SP_OK) {
        // Drops any earlier key and leaves a length of 0, which is what the demultiplexer is then
        // given.
        m_key.Alloc(0);
        return SP_OK;
    }
    m_key.Assign(key, static_cast<uint32_t>(length));
    return SP_OK;
}

int32_t CStreamAnalyzer::Prepare()
{
    if (m_ready) {
        return SP_OK;
    }
    // Each piece was scanned when it came: scanned again, its kept bytes would be kept twice and counted twice.
    if (m_streamType == 0) {
        return record(SP_ERR_UNRECOGNISED);
    }
    int32_t result = detectAndCreate();
    if (result == SP_OK) {
        m_ready = true;
    }
    return result;
}

bool CStreamAnalyzer::SetParam(const char* name, int64_t value)
{
    if (Prepare() != SP_OK || !m_demux) {
        return true;
    }
    return m_demux->SetParam(name, value);
}

bool CStreamAnalyzer::GetParam(const char* name, int64_t* value)
{
    // Without a demultiplexer the answer is true and *value stays as the caller set it.
    if (Prepare() != SP_OK || !m_demux) {
        return true;
    }
    return m_demux->GetParam(name, value);
}

int32_t CStreamAnalyzer::OnFrame(const SP_FRAME_INFO* frame)
{
    // A failed allocation becomes a result code here, so this exception does not unwind through
    // the demultiplexer that called.
    try {
        m_frames.push_back(*frame);
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    return SP_OK;
}

int32_t CStreamAnalyzer::GetLastError()
{
    return m_error.m_code;
}

} // namespace StreamParser
} // namespace Orvik
