// The test host's stream parser ("StreamParser") and stream packager
// ("StreamPackage"), class id "Local": the parser over the stream parser
// library, the packager over the packager's program-stream writer ("ps")
// and the converter's transport-stream muxer ("ts"), which the packager has
// no writer for. Registered while the object lives.
#pragma once

#include <memory>

namespace Orvik {
namespace TestHost {

class CStreamPackagingComponents {
public:
    CStreamPackagingComponents();
    ~CStreamPackagingComponents();
    CStreamPackagingComponents(const CStreamPackagingComponents&) = delete;
    CStreamPackagingComponents& operator=(const CStreamPackagingComponents&) = delete;

private:
    struct Factories;
    std::unique_ptr<Factories> m_factories;
};

} // namespace TestHost
} // namespace Orvik
