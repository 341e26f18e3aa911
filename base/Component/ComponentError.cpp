/*
 * Registers a readable text for the component error codes by walking a constant code-to-text table
 * and passing each pair to Infra::setErrorText. A once flag guards the whole walk, so callers may
 * ask for the registration as often as they like and from several threads.
 */
#include "base/Component/ComponentError.h"

#include <mutex>

#include "base/Infra3/Error.h"

namespace Orvik {
namespace Component {

void registerComponentErrorTexts()
{
    // Threads that arrive while the first call is still filling in the texts wait for it, so on
    // return the texts are in place for every caller.
    static std::once_flag once;
    std::call_once(once, [] {
        // Static storage and string literals keep the text pointers valid after the lambda has
        // returned.
        static const struct {
            int code;
            const char* text;
        } texts[] = {
            { errorInterfaceNotFound, "Component error: interface not found!" },
            { errorClassNotFound, "Component error: class not found!" },
            { errorClientNotFound, "Component error: client not found!" },
            { errorClientNotExist, "Component error: client not exist!" },
            { errorNotLogin, "Component error: not login yet!" },
            { errorTryingLogin, "Component error: tring login!" },
            { errorUserNameInvalid, "Component error: user's name not valid!" },
            { errorPasswordInvalid, "Component error: password not valid!" },
            { errorPeerBlocked, "Component error: peer has been blocked!" },
            { errorPeerInBlacklist, "Component error: peer in blacklist!" },
            { errorUserNameUsed, "Component error: user's name has been used!" },
            { errorTooManyConnections, "Component error: too many connections!" },
            { errorNoAuthority, "Component error: no authority!" },
            { errorCreateObject, "Component error: creating object failed!" },
            { errorGetInstance, "Component error: getting instance failed!" },
            { errorLoginChallenge, "Component error: login challenge!" },
        };
        for (const auto& entry : texts) {
            Infra::setErrorText(entry.code, entry.text);
        }
    });
}

} // namespace Component
} // namespace Orvik
