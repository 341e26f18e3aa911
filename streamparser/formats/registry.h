// The format registry: one row per stream type that a demultiplexer or a
// file reader serves, naming them. A new format is one new file and one row
// here; a type without a row, or a row without a creator, answers null.
// What a type is supported as is the support table's (FrameInfo.h).
// Read-only, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "streamparser/core/StreamParseBase.h"

namespace Orvik {
namespace StreamParser {

class IFileAnalzyer;

struct SP_FORMAT_ROW {
    int32_t type;
    IStreamAnalzyer* (*createStream)();
    IFileAnalzyer* (*createFile)();
};

// All rows, in code order.
const SP_FORMAT_ROW* FormatRows(size_t* count);
// The row of the type; null when the registry has none.
const SP_FORMAT_ROW* FindFormat(int32_t type);
// Owned by the caller; null when the type has no demultiplexer or memory
// runs out.
IStreamAnalzyer* CreateStreamAnalyzer(int32_t type);
IFileAnalzyer* CreateFileAnalyzer(int32_t type);

} // namespace StreamParser
} // namespace Orvik
