// Error codes of the component library (the calling thread's last error) and
// the one-time registration of their texts.
#pragma once

namespace Orvik {
namespace Component {

enum ComponentError {
    errorInterfaceNotFound = 0x10030000,
    errorClassNotFound = 0x10030001,
    errorClientNotFound = 0x10030002,
    errorClientNotExist = 0x10030003,
    errorNotLogin = 0x10030004,
    errorTryingLogin = 0x10030005,
    errorUserNameInvalid = 0x10030006,
    errorPasswordInvalid = 0x10030007,
    errorPeerBlocked = 0x10030008,
    errorPeerInBlacklist = 0x10030009,
    errorUserNameUsed = 0x1003000A,
    errorTooManyConnections = 0x1003000B,
    errorNoAuthority = 0x1003000C,
    errorCreateObject = 0x1003000D,
    errorGetInstance = 0x1003000E,
    errorLoginChallenge = 0x1003000F,
    // An operation the implementation does not provide; it has no text.
    errorNotSupported = 0x10030010,
};

// Registers the texts on the first call; later calls return at once.
void registerComponentErrorTexts();

} // namespace Component
} // namespace Orvik
