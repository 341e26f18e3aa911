// The host's user accounts ("UserManager", class ids "Local" for RTSP client
// accounts and "Local.SHA-1" for ONVIF accounts). A login is a
// getComponentInstance with a ServerInfo filled by makeLoginInfo; a non-null
// result with its logged-in client means the credentials were valid, and the
// client's checkAuthorityString answers the user's rights ("Monitor_%02d",
// "Replay_%02d").
#pragma once

#include <string>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"

namespace Orvik {
namespace Manager {

class IUserManager : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IUserManager* instance() = 0;
    };
    static const char* iid() { return "UserManager"; }
};

// The login's texts; they must outlive the ServerInfo made of them.
struct LoginRequest {
    std::string userName;
    // The password ("Plain") or the client's Digest response ("HttpDigest").
    std::string password;
    std::string loginType = "Plain";
    std::string clientType = "RtspClient";
    // "Onvif" for ONVIF accounts.
    std::string accountKind;
    // Digest only: the server's nonce and the authority information (the
    // hexadecimal MD5 the server made of method and uri, and of nc, cnonce
    // and qop when the client sent a qop).
    std::string nonce;
    std::string authorityInfo;
    // Without a leading "::ffff:".
    std::string clientAddress;
};

// Where each text goes in the ServerInfo.
Component::ServerInfo makeLoginInfo(const LoginRequest& request);
// The request a ServerInfo carries.
LoginRequest loginRequestOf(const Component::ServerInfo& info);

} // namespace Manager
} // namespace Orvik
