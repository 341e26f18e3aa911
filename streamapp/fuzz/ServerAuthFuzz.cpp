// Fuzzed credentials and requests into the server's authentication modules,
// which log in to the test host's user manager: every verdict is one of the
// four, a Digest-only module lets nothing but a Digest answer in, and the
// parameter list of a Digest text is read without running past it.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <strings.h>
#include <unistd.h>

#include "streamapp/authcenter/AuthModule.h"
#include "streamapp/authcenter/DigestAuth.h"
#include "streamapp/testhost/TestHost.h"
#include "streamapp/testhost/JsonFile.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using StreamSvrFuzz::check;
using namespace Orvik;
using namespace Orvik::StreamApp;

namespace {

std::unique_ptr<TestHost::CTestHost> s_host;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    char root[] = "/tmp/serverauthfuzz-XXXXXX";
    if (mkdtemp(root) == nullptr) {
        abort();
    }
    FILE* users = fopen((std::string(root) + "/users.json").c_str(), "w");
    fputs(R"([{"user": "admin", "password": "secret", "rights": ["Monitor_01", "Replay_02"]}])", users);
    fclose(users);
    FILE* device = fopen((std::string(root) + "/device.json").c_str(), "w");
    fputs(R"({"SerialNo": "TH0001", "DeviceClass": "IPC"})", device);
    fclose(device);
    s_host.reset(new TestHost::CTestHost(root));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 2) {
        return 0;
    }
    int authType = bytes[0] & 3;
    bool channelCheck = (bytes[0] & 4) != 0;
    std::string rest(reinterpret_cast<const char*>(bytes + 1), size - 1);
    // The request up to the first NUL, the credentials after it.
    size_t split = rest.find('\0');
    std::string request = split == std::string::npos ? rest : rest.substr(0, split);
    std::string credentials = split == std::string::npos ? "" : rest.substr(split + 1);
    credentials = credentials.substr(0, credentials.find('\0'));

    IAuthModule* module = CAuthModule::create(authType, CAuthModule::accountRtspClient);
    check(module != nullptr);
    module->setChannelAuth(channelCheck ? 1 : 0);
    module->setRequest(request.c_str(), static_cast<int>(request.size()));
    AuthHeader headers[IAuthModule::maxChallenges];
    int count = 0;
    int challenged = module->getChallenge(headers, count);
    check(count >= 0 && count <= IAuthModule::maxChallenges);
    check(challenged == (authType == 0 ? 0 : 1));
    int result = module->verify(credentials.c_str(), "127.0.0.1");
    check(result >= 0 && result <= 3);
    if (authType == 2 && result == 0) {
        check(strncasecmp(credentials.c_str(), "Digest ", 7) == 0);
    }
    std::map<std::string, std::string> params;
    if (CDigestAuth::parseParams(credentials.c_str(), params)) {
        for (const auto& param : params) {
            check(param.second.size() < credentials.size());
        }
    }
    AuthStream stream;
    if (authStreamOf(request.c_str(), stream)) {
        check(stream.channel >= -1 && stream.channel <= 0xFFFF);
        check(!(stream.live && stream.playback));
    }
    module->release();
    return 0;
}
