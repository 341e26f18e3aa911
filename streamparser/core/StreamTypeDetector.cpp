/*
 * Every window of the input goes through ProbeWindow, whose tests run in a fixed order, and the
 * first non-zero answer ends the scan. Windows that decide nothing still leave evidence behind:
 * counters for weak markers and the list of start code suffixes, which startCodeVerdict judges
 * once a whole piece has passed. That evidence lives in the detector and is not reset here, so one
 * object must serve one stream. The fetch helpers turn any position outside the buffer into a
 * failed test. The two header checks at the end also serve callers that hold an old header.
 */
#include "streamparser/core/StreamTypeDetector.h"

#include <cstring>

#include "streamparser/core/FrameInfo.h"
#include "streamparser/core/SPFunctions.h"
#include "streamparser/formats/vxav.h"

namespace Orvik {
namespace StreamParser {

namespace {

// Packs the first character into the top byte, the order in which the sliding window collects
// bytes, so the two compare directly. Being constexpr, it can also form case labels.
constexpr uint32_t fourCC(const char (&text)[5])
{
    // The first byte is widened to 32 unsigned bits before the shift by 24, which could otherwise
    // overflow a signed int. Going through uint8_t keeps characters from 0x80 up from extending
    // their sign.
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24 | static_cast<uint8_t>(text[1]) << 16
        | static_cast<uint8_t>(text[2]) << 8 | static_cast<uint8_t>(text[3]);
}

// Positions may come from stream fields; anything outside the input is
// simply not buffered.
const uint8_t* fetch(CLogicData* input, int64_t pos, int n)
{
    // The range is tested on the 64-bit value, so the narrowing to int below cannot turn a huge
    // position into a plausible one.
    if (pos < 0 || pos > input->GetSize()) {
        return nullptr;
    }
    return input->GetData(static_cast<int>(pos), n);
}

// On failure the value stays as it was, so callers chain these calls with && and use the value
// only behind a true answer.
bool fetchLe32(CLogicData* input, int64_t pos, uint32_t* value)
{
    const uint8_t* p = fetch(input, pos, 4);
    if (p != nullptr) {
        *value = ReadLE32(p);
    }
    return p != nullptr;
}

bool fetchBe32(CLogicData* input, int64_t pos, uint32_t* value)
{
    const uint8_t* p = fetch(input, pos, 4);
    if (p != nullptr) {
        *value = ReadBE32(p);
    }
    return p != nullptr;
}

// False means either different bytes or too few of them buffered; the callers treat both as no
// match.
bool fetchIs(CLogicData* input, int64_t pos, const void* bytes, int n)
{
    const uint8_t* p = fetch(input, pos, n);
    return p != nullptr && memcmp(p, bytes, static_cast<size_t>(n)) == 0;
}

const uint8_t asfHeaderGuid[16] = { 0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C,
    0x20, 0x53, 0x65 };
const uint8_t ifvHeaderGuid[16] = { 0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C,
    0x20, 0x53, 0x65 };

bool isRealMediaChunk(uint32_t window)
{
    return window == fourCC(".RMF") || window == fourCC("CONT") || window == fourCC("DATA")
        || window == fourCC("INDX") || window == fourCC("MDPR") || window == fourCC("PROP");
}

// One chunk name proves little, so the big-endian size at offset 4 must lead to another known
// name. A chunk at 0 with size 18 needs one at 18. The sum is 64-bit, so a large size cannot wrap
// back into the buffer.
bool isRealMedia(CLogicData* input, uint32_t window, int position)
{
    uint32_t size = 0;
    uint32_t next = 0;
    return isRealMediaChunk(window) && position >= 0 && fetch(input, position, 10) != nullptr
        && fetchBe32(input, position + 4, &size) && fetchBe32(input, int64_t(position) + size, &next)
        && isRealMediaChunk(next);
}

// Accepts 0, 1 and anything from 0x100 to 0x1FF, that is, a start code such as 00 00 01 BA read as
// a number.
bool isOldFormatValue(uint32_t value)
{
    return value == 0 || value == 1 || (value >> 8) == 0x000001;
}

// A 00 00 01 FA to FD header of the maker's old format.
bool isOldFormat(CLogicData* input, uint32_t window, int position)
{
    // The two pairs of start codes place the same three fields differently. One plausible field is
    // enough, but all three must be buffered before any is judged.
    int64_t offsets[3];
    if (window == 0x000001FA || window == 0x000001FC) {
        offsets[0] = 8, offsets[1] = 16, offsets[2] = 12;
    } else if (window == 0x000001FB || window == 0x000001FD) {
        offsets[0] = 16, offsets[1] = 8, offsets[2] = 20;
    } else {
        return false;
    }
    uint32_t values[3];
    for (int i = 0; i < 3; ++i) {
        if (!fetchBe32(input, position + offsets[i], &values[i])) {
            return false;
        }
    }
    return isOldFormatValue(values[0]) || isOldFormatValue(values[1]) || isOldFormatValue(values[2]);
}

// Two records of 1, 1 with a length between them.
bool isPu8000Pair(CLogicData* input, int position)
{
    const uint8_t* head = fetch(input, position, 24);
    if (head == nullptr || ReadLE32(head) != 1 || ReadLE32(head + 4) != 1) {
        return false;
    }
    // The little-endian length at offset 16 does not include the 24-byte head: a length of 100
    // puts the second record 124 bytes behind the first.
    const uint8_t* next = fetch(input, int64_t(position) + ReadLE32(head + 16) + 24, 8);
    return next != nullptr && ReadLE32(next) == 1 && ReadLE32(next + 4) == 1;
}

// Both the 48-byte group header and the 20-byte block header right behind it must hold. Width and
// height stay 0 when the group gives no size, and the block is then judged against a picture of
// size 0.
bool isHikStart(CLogicData* input, int position)
{
    const uint8_t* group = fetch(input, position, 48);
    uint32_t width = 0;
    uint32_t height = 0;
    if (group == nullptr || !IsHikGroupHeader(group, &width, &height, nullptr)) {
        return false;
    }
    const uint8_t* block = fetch(input, int64_t(position) + 48, 20);
    return block != nullptr && IsHikBlockHeader(block, width, height);
}

int32_t probeNewHikHeader(CLogicData* input, int position)
{
    // The header must be buffered to its full 40 bytes, although the fields read here end at
    // offset 12.
    const uint8_t* header = fetch(input, position, 40);
    if (header == nullptr) {
        return 0;
    }
    switch (static_cast<int16_t>(ReadLE16(header + 8))) {
    case 1:
        return SP_STREAM_HIK_PRIVATE;
    case 2:
        return SP_STREAM_HIK_PS;
    case 5:
        return SP_STREAM_MP4;
    case 6:
        return SP_STREAM_ASF;
    // Container kind 0 leaves the choice to the codec field at offset 10; a codec other than these
    // two decides nothing.
    case 0: {
        uint16_t codec = ReadLE16(header + 10);
        return codec == 3 ? SP_STREAM_RAW_MPEG4 : codec == 256 ? SP_STREAM_RAW_H264 : 0;
    }
    default:
        return 0;
    }
}

bool isMpegVideoStartSuffix(uint8_t suffix)
{
    return suffix == 0xB3 || suffix == 0xB8 || suffix == 0xB5;
}

// True when one of the start codes 00 00 01 xx in the bytes has a suffix the
// test accepts.
template <typename Test>
bool scanStartCodes(const uint8_t* bytes, int length, Test test)
{
    // The test is called for each window, start code or not, so it must check the 00 00 01 prefix
    // itself if it wants one. Starting from all ones keeps that prefix from appearing before four
    // real bytes are in.
    uint32_t window = 0xFFFFFFFF;
    for (int i = 0; i < length; ++i) {
        window = window << 8 | bytes[i];
        if (test(window)) {
            return true;
        }
    }
    return false;
}

// The elementary-stream counting rule shared by H.264 and SVAC: a 7-8 pair
// of unit types and more than five counted units (a bit per counted type).
bool isUnitStream(const std::vector<uint8_t>& suffixes, int shift, uint8_t mask, uint32_t countedTypes)
{
    // The pair is worth two units. With the H.264 arguments the suffixes 67 68 65 41 41 41 read as
    // types 7 8 5 1 1 1 and count 2 + 1 + 3 = 6, which passes; one 41 fewer gives 5 and fails.
    bool pair = false;
    int counted = 0;
    int previous = -1;
    for (uint8_t suffix : suffixes) {
        int type = (suffix >> shift) & mask;
        if (type == 8 && previous == 7) {
            pair = true;
            counted += 2;
        } else if ((countedTypes >> type & 1) != 0) {
            ++counted;
        }
        previous = type;
    }
    return pair && counted > 5;
}

} // namespace

// Meant to be called again with more data while it answers 0. Each call restarts the window but
// goes on with the counters and suffixes of the calls before.
int32_t CStreamTypeDetector::DetectStreamType(CLogicData* input)
{
    const int size = input->GetSize();
    // Returning before any window is tested keeps the whole input and leaves the counters alone,
    // so the same bytes are not counted twice when the call is repeated with more.
    if (size < minimumBytes) {
        input->SaveRemain(0);
        return 0;
    }
    uint32_t window = 0xFFFFFFFF;
    int32_t result = 0;
    // With 5000 bytes the last window tested starts at 4996. Keeping 4997 onward makes that the
    // first full window of the next call.
    int keepFrom = size - 3;
    for (int i = 0; i < size; ++i) {
        window = window << 8 | input->GetByte(i);
        const int position = i - 3;
        result = ProbeWindow(input, window, position);
        if (result != 0) {
            keepFrom = position < 0 ? 0 : position;
            break;
        }
        // Only the suffix is stored, because the verdict looks at the order of start codes and not
        // at their distance.
        if ((window >> 8) == 0x000001) {
            m_startCodeSuffixes.push_back(static_cast<uint8_t>(window));
        }
    }
    // Waiting for the end of the piece gives a magic number anywhere in it precedence over the
    // start codes.
    if (result == 0) {
        result = startCodeVerdict();
    }
    // Without a decision the last three bytes let the next piece complete
    // the windows that straddle it, testing none of them twice.
    input->SaveRemain(keepFrom);
    return result;
}

// Tests one window and may raise counters, so testing the same position twice would count its
// marker twice. A RIFF or VXAV window that fails its check skips the maker and container tests and
// goes straight to probeLast.
int32_t CStreamTypeDetector::ProbeWindow(CLogicData* input, uint32_t window, int position)
{
    int32_t result = 0;
    if (window == fourCC("RIFF")) {
        uint32_t form = 0;
        // The form name lies behind the four-byte name and the four-byte size.
        if (fetchBe32(input, int64_t(position) + 8, &form)) {
            result = form == fourCC("AVI ") ? SP_STREAM_AVI : form == fourCC("WAVE") ? SP_STREAM_WAV : 0;
        }
    } else if (window == fourCC("VXAV") || window == fourCC("vxav")) {
        const uint8_t* header = fetch(input, position, 24);
        result = header != nullptr && IsVXAVHeader(header) ? SP_STREAM_VXAV : 0;
    } else if (isOldFormat(input, window, position)) {
        return SP_STREAM_VXOLD;
    } else {
        result = probeMakerAndContainers(input, window, position);
    }
    return result != 0 ? result : probeLast(input, window, position);
}

// The tests run from top to bottom and several return 0 at once, which skips everything below them
// in this method; ProbeWindow still tries probeLast afterwards. Moving a test changes which format
// wins.
int32_t CStreamTypeDetector::probeMakerAndContainers(CLogicData* input, uint32_t window, int position)
{
    const int64_t p = position;
    uint32_t value = 0;
    switch (window) {
    case 0x000001F2:
        // The increment comes before the comparison, so the sixth sighting decides. The other
        // counters of this form work alike, each with its own limit.
        return ++m_oldF2Count > 5 ? SP_STREAM_VXOLD : 0;
    case fourCC("VXPT"):
        return ++m_vxptCount > 5 ? SP_STREAM_VXOLD : 0;
    case 0x000001F0: {
        const uint8_t* head = fetch(input, p, 8);
        if (head == nullptr) {
            return 0;
        }
        // The length at offset 6 must lead to another F0 start code, with 8 or 16 bytes added: a
        // length of 100 looks at p + 108 and p + 116.
        const int64_t n = ReadLE16(head + 6);
        if ((fetchBe32(input, p + n + 8, &value) && value == 0x000001F0)
            || (fetchBe32(input, p + n + 16, &value) && value == 0x000001F0)) {
            // Here the increment comes after the comparison, so the twelfth confirmed record
            // decides, not the eleventh.
            return m_oldF0Count++ > 10 ? SP_STREAM_VXOLD : 0;
        }
        return 0;
    }
    case 0x000001BA:
        return probeProgramStream(input, position);
    case 0xA1DCAB8C:
        return fetchIs(input, p, asfHeaderGuid, 16) ? SP_STREAM_ASF : 0;
    // The three box names share one counter, so ftyp followed by moov is enough, while a single
    // name in other data is not.
    case fourCC("ftyp"):
    case fourCC("moov"):
    case fourCC("mdat"):
        return ++m_mp4Count > 1 ? SP_STREAM_MP4 : 0;
    default:
        break;
    }
    // Position 0 is the start of the bytes buffered for this call. Binding the marker to it keeps
    // the same four bytes further inside a payload from deciding.
    if (window == 0x1A45DFA3 && position == 0) {
        return SP_STREAM_MKV;
    }
    if (window == fourCC("4HKH") && position == 0) {
        return SP_STREAM_HIK_PRIVATE;
    }
    // The shift drops the blank, so three letters are compared and the fourth byte may be
    // anything.
    if ((window >> 8) == (fourCC("FLV ") >> 8) && position == 0) {
        return SP_STREAM_FLV;
    }
    if (window == fourCC("NWJK")) {
        const uint8_t* flag = fetch(input, p + 11, 1);
        // The variable first holds the length and is then overwritten with the closing marker, so
        // the order of the && terms matters. A length of 32 expects that marker at p + 48.
        return fetchLe32(input, p + 4, &value) && fetchBe32(input, p + value + 16, &value)
                && value == fourCC("nwjk") && flag != nullptr && *flag == 0x40
            ? SP_STREAM_LIYUAN
            : 0;
    }
    // One 0x47 is just a letter G, so ten more must follow at steps of 188 bytes, the last at p +
    // 1880. A single miss ends this method for the window.
    if ((window >> 24) == 0x47) {
        for (int64_t k = 1; k <= 10; ++k) {
            const uint8_t* sync = fetch(input, p + 188 * k, 1);
            if (sync == nullptr || *sync != 0x47) {
                return 0;
            }
        }
        return SP_STREAM_TS;
    }
    switch (window) {
    case 0x57130000:
        return ++m_h3cCount > 5 ? SP_STREAM_H3C : 0;
    case 0x000001C7:
        return ++m_hengyiCount > 5 ? SP_STREAM_HENGYI : 0;
    default:
        break;
    }
    if (window == fourCC("HHDV") && position == 0) {
        return SP_STREAM_HUANGHE;
    }
    switch (window) {
    case 0x0000010B:
    case 0x0000010E: {
        uint32_t second = 0;
        // Two fixed little-endian words at offsets 12 and 40 must both match, since these start
        // codes alone also occur in elementary streams.
        return fetchLe32(input, p + 12, &value) && value == 0x06070809 && fetchLe32(input, p + 40, &second)
                && second == 0x0A0B0C0D
            ? SP_STREAM_HUANGHE
            : 0;
    }
    case fourCC("DALI"):
        return fetchIs(input, p, "DALI264", 7) || fetchIs(input, p, "DALIMP4", 7) ? SP_STREAM_DALI : 0;
    case 0x55AAAA55:
        return ++m_daliCount > 5 ? SP_STREAM_DALI : 0;
    case fourCC("LVFF"):
    case fourCC("lvf "):
        return ++m_lvffCount > 1 ? SP_STREAM_LVFF : 0;
    case fourCC("pu80"):
        // Each sighting adds 5, so the third one, at 15, passes the limit.
        return (m_pu8000Score += 5) > 10 ? SP_STREAM_PU8000 : 0;
    case 0x01000000:
        // The bytes are a little-endian 1. When no pair is found, the same window gets a second
        // chance as a group header in probeLast.
        return isPu8000Pair(input, position) ? SP_STREAM_PU8000 : 0;
    case fourCC("STAR"):
        return (m_starScore += 5) > 10 ? SP_STREAM_STAR : 0;
    case fourCC("FGGF"):
        // Shares its score with STAR but has the lower limit: STAR then FGGF reaches 10 and
        // decides here, while the opposite order needs one more marker.
        return (m_starScore += 5) > 9 ? SP_STREAM_STAR : 0;
    case fourCC("MDVR"): {
        const uint8_t* next = fetch(input, p + 4, 1);
        if (next == nullptr) {
            return 0;
        }
        return *next == 'X' ? SP_STREAM_MDVRX : SP_STREAM_RAW_H264;
    }
    case 0x000D5354:
        // As above, the variable turns from length into marker: a length of 100 expects the marker
        // again at p + 132.
        return fetchLe32(input, p + 4, &value) && fetchBe32(input, p + value + 32, &value) && value == 0x000D5354
            ? SP_STREAM_SANLI
            : 0;
    case fourCC("LAUN"):
        return fetch(input, p, 60) != nullptr && fetchIs(input, p, "LAUNCHDIGITAL", 13) ? SP_STREAM_LANGCHI : 0;
    case 0x11D2D3AB:
        return fetchIs(input, p, ifvHeaderGuid, 16) ? SP_STREAM_IFV : 0;
    default:
        break;
    }
    // A three-byte marker with a free fourth byte cannot be a case label, so it is tested outside
    // the switch.
    if ((window >> 8) == 0x4A5653) {
        return ++m_zwsjCount > 5 ? SP_STREAM_ZWSJ : 0;
    }
    return isRealMedia(input, window, position) ? SP_STREAM_RM : 0;
}

int32_t CStreamTypeDetector::probeLast(CLogicData* input, uint32_t window, int position)
{
    const int64_t p = position;
    uint32_t value = 0;
    switch (window) {
    case 0x10000902:
    case 0x90000902:
        return ++m_dvrCount > 4 ? SP_STREAM_DVR : 0;
    case 0x00000002:
        // The little-endian length at offset 20 must lead to one of three known values 32 bytes
        // beyond it.
        return fetchLe32(input, p + 20, &value) && fetchBe32(input, p + value + 32, &value)
                && (value == 2 || value == 0x11600 || value == 0x1A000)
            ? SP_STREAM_TDWY
            : 0;
    case fourCC("IMKH"):
        return probeNewHikHeader(input, position);
    case 0x01000000:
        return isHikStart(input, position) ? SP_STREAM_HIK_PRIVATE : 0;
    case fourCC("KAER"):
        return position == 0 ? SP_STREAM_KAER : 0;
    default:
        return 0;
    }
}

// Looks ahead from a pack header for the first packet that tells the variants apart: a BC packet
// always decides once it is buffered, an E0 packet only if it carries MPEG video headers.
int32_t CStreamTypeDetector::probeProgramStream(CLogicData* input, int position)
{
    const int size = input->GetSize();
    uint32_t window = 0xFFFFFFFF;
    for (int i = position < 0 ? 0 : position; i < size; ++i) {
        window = window << 8 | input->GetByte(i);
        if (window == 0x000001BC || window == 0x000001E0) {
            uint16_t length = 0;
            if (!input->GetU16BE(i + 1, &length)) {
                return 0;
            }
            // The range begins at the packet's start code, three bytes before i. If it is not
            // fully buffered, the whole look-ahead gives up.
            const uint8_t* bytes = fetch(input, int64_t(i) - 3, length);
            if (bytes == nullptr) {
                return 0;
            }
            if (window == 0x000001BC) {
                int32_t result = SP_STREAM_PS;
                // The scan stops at the first mark. For the second one the letters HK must stand
                // two bytes behind a byte with bit 0x40 set, as in 40 0E 48 4B. Without a mark the
                // plain type remains.
                scanStartCodes(bytes, length, [&result](uint32_t inner) {
                    if (inner == fourCC("VXES")) {
                        result = SP_STREAM_VXPS;
                    } else if ((inner & 0xFFFF) == 0x484B && (inner >> 24 & 0x40) != 0) {
                        result = SP_STREAM_HIK_PS;
                    }
                    return result != SP_STREAM_PS;
                });
                return result;
            }
            if (scanStartCodes(bytes, length,
                    [](uint32_t inner) { return (inner >> 8) == 0x000001 && isMpegVideoStartSuffix(uint8_t(inner)); })) {
                return SP_STREAM_VOB;
            }
        } else if (window == 0x000001BA && ++m_psPackCount > 30) {
            return SP_STREAM_PS;
        }
    }
    return 0;
}

// Works through the whole list on each call, so evidence from earlier pieces counts. The order of
// the tests settles streams whose suffixes fit more than one format.
int32_t CStreamTypeDetector::startCodeVerdict() const
{
    int b6 = 0;
    int mpeg2Pairs = 0;
    bool mpeg2Sequence = false;
    for (size_t i = 0; i < m_startCodeSuffixes.size(); ++i) {
        const uint8_t current = m_startCodeSuffixes[i];
        b6 += current == 0xB6;
        mpeg2Sequence = mpeg2Sequence || current == 0xB3;
        if (i > 0) {
            const uint8_t previous = m_startCodeSuffixes[i - 1];
            // Counts neighbours typical of MPEG-2. The run B3 B5 B8 00 B5 01 yields three: B3 B5,
            // B8 00 and 00 B5.
            mpeg2Pairs += (previous == 0xB3 && (current == 0xB5 || current == 0xB8))
                || (previous == 0xB8 && (current == 0xB5 || current == 0x00))
                || (previous == 0x00 && (current == 0xB5 || current == 0x01));
        }
    }
    if (b6 >= 3) {
        return SP_STREAM_RAW_MPEG4;
    }
    if (mpeg2Pairs >= 10) {
        return SP_STREAM_RAW_MPEG2;
    }
    // MPEG-2 slice codes 01 to AF read as unit types too, and a picture with
    // eight slice rows already looks like H.264 before ten MPEG-2 pairs are
    // seen; a sequence header (B3, never a unit header) rules the unit
    // formats out.
    if (!mpeg2Sequence && isUnitStream(m_startCodeSuffixes, 0, 0x1F, 1u << 1 | 1u << 5)) {
        return SP_STREAM_RAW_H264;
    }
    // H.265: VPS, SPS and PPS in one run of parameter sets.
    bool seen[3] = {};
    // The suffixes 40, 42 and 44 give types 32, 33 and 34. Their order is free and repeats do no
    // harm, but another type in between starts the search anew.
    for (uint8_t suffix : m_startCodeSuffixes) {
        const int type = (suffix >> 1) & 0x3F;
        if (type < 32 || type > 34) {
            seen[0] = seen[1] = seen[2] = false;
            continue;
        }
        seen[type - 32] = true;
        if (seen[0] && seen[1] && seen[2]) {
            return SP_STREAM_RAW_H265;
        }
    }
    // The type sits in bits 2 to 5 here, and types 1 to 4 are counted.
    if (!mpeg2Sequence && isUnitStream(m_startCodeSuffixes, 2, 0x0F, 0x1Eu)) {
        return SP_STREAM_RAW_SVAC;
    }
    return 0;
}

bool IsHikGroupHeader(const uint8_t* group, uint32_t* width, uint32_t* height, const uint8_t* oldHeader)
{
    const uint32_t kind = ReadLE32(group + 12);
    // The subtraction is unsigned, so a value below 0x1000 wraps to a huge number and fails the
    // upper bound. The accepted fields are thus 0x1000 to 0x1003 for the first kind and to 0x1006
    // for the second.
    const uint32_t blocks = ReadLE32(group + 16) - 0x1000;
    const uint32_t marker = ReadLE32(group + 24);
    if (ReadLE32(group) != 1 || (kind != 0x1000 && kind != 0x1001) || blocks > (kind == 0x1000 ? 3u : 6u)
        || !((marker >= 0x1001 && marker <= 0x1007) || (marker >= 0x2001 && marker <= 0x3001))) {
        return false;
    }
    // Accepted without a size; width and height are left as the caller set them.
    if (kind == 0x1001) {
        return true;
    }
    uint32_t code = ReadLE32(group + 20);
    if (oldHeader != nullptr && ReadLE32(oldHeader + 8) == 0x20020302) {
        code = ReadLE32(oldHeader + 28);
    }
    // Outside the table codes the same four bytes hold the size itself: 60 01 20 01 reads as 352
    // by 288.
    if (code < 0x1001 || code > 0x1008) {
        *width = ReadLE16(group + 20);
        *height = ReadLE16(group + 22);
        return true;
    }
    if (oldHeader == nullptr) {
        return true;
    }
    // Width, then height for the two video standards (0 fails).
    static const uint16_t sizes[8][3] = { { 352, 288, 240 }, { 176, 144, 128 }, { 704, 576, 480 },
        { 704, 288, 240 }, { 96, 80, 64 }, { 320, 0, 240 }, { 160, 0, 128 }, { 528, 384, 320 } };
    const uint16_t standard = ReadLE16(oldHeader + 18);
    if (standard != 0x1001 && standard != 0x1002) {
        return false;
    }
    // The code picks the row and the standard the column: code 0x1003 with standard 0x1002 gives
    // 704 by 480.
    const uint16_t* row = sizes[code - 0x1001];
    const uint16_t pictureHeight = row[standard - 0x1000];
    // Both outputs are written behind this last test, so a false answer leaves them unchanged.
    if (pictureHeight == 0) {
        return false;
    }
    *width = row[0];
    *height = pictureHeight;
    return true;
}

bool IsHikBlockHeader(const uint8_t* block, uint32_t width, uint32_t height)
{
    const uint16_t type = ReadLE16(block);
    const uint32_t length = ReadLE32(block + 16);
    if (type >= 0x1003 && type <= 0x1005) {
        // The limit is one and a half bytes per pixel, 152064 for 352 by 288. The product is
        // formed in 64 bits so that it does not wrap at 32.
        return length <= uint64_t(width) * height * 3 / 2;
    }
    if (type == 0x1001 || type == 0x1002) {
        return length <= 1024;
    }
    if ((type >= 0x2001 && type <= 0x2002) || (type >= 0x3001 && type <= 0x3003)) {
        return length <= 5120;
    }
    return false;
}

} // namespace StreamParser
} // namespace Orvik
