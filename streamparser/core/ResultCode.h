// Result codes every operation of the stream parser answers (0 success).
#pragma once

namespace Orvik {
namespace StreamParser {

enum SP_RESULT {
    SP_OK = 0,
    SP_ERR_HANDLE = 1,
    SP_ERR_FILE_TYPE = 2,
    SP_ERR_STREAM_TYPE = 3,
    SP_ERR_THREAD = 4,
    SP_ERR_ARGUMENT = 6,
    SP_ERR_RANGE = 7,
    SP_ERR_FILE_READ = 10,
    SP_ERR_FILE_OPEN = 11,
    SP_ERR_BUFFER_FULL = 12,
    SP_ERR_MEMORY = 13,
    SP_ERR_EMPTY = 14,
    SP_ERR_UNRECOGNISED = 15,
};

} // namespace StreamParser
} // namespace Orvik
