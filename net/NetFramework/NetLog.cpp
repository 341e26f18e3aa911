#include "net/NetFramework/NetLog.h"

#include <cstring>

namespace Orvik {
namespace NetFramework {
namespace Detail {

std::string qualifiedName(const char* prettyFunction)
{
    std::string text(prettyFunction);
    size_t open = text.find('(');
    if (open == std::string::npos) {
        return text;
    }
    size_t start = text.rfind(' ', open);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, open - start);
}

std::string errorText(int error)
{
    char buf[512];
    // The GNU strerror_r may return a static text instead of filling buf.
    return strerror_r(error, buf, sizeof(buf));
}

} // namespace Detail
} // namespace NetFramework
} // namespace Orvik
