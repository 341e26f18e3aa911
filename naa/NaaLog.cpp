#include "naa/NaaLog.h"

#include <cstring>

namespace Orvik {
namespace NetAutoAdaptor {

std::string qualifiedFunctionName(const char* signature)
{
    // The name ends at the first parenthesis outside template arguments and
    // starts after the last blank before it outside them (the return type,
    // "static", "virtual").
    size_t length = strlen(signature);
    size_t end = length;
    int depth = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = signature[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (c == '(' && depth == 0) {
            end = i;
            break;
        }
    }
    size_t start = 0;
    depth = 0;
    for (size_t i = end; i > 0; --i) {
        char c = signature[i - 1];
        if (c == '>') {
            ++depth;
        } else if (c == '<' && depth > 0) {
            --depth;
        } else if (c == ' ' && depth == 0) {
            start = i;
            break;
        }
    }
    return std::string(signature + start, end - start);
}

} // namespace NetAutoAdaptor
} // namespace Orvik
