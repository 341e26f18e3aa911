// The AVI conversions (types 13 file, 14 stream): video and sound as they
// come, the first sound at its own time against the first picture (AVI
// times sound by its samples only). One thread at a time.
#pragma once

#include "streamconvertor/converters/PackagedStreamConv.h"

namespace Orvik {
namespace StreamConvertor {

class CAVIStreamConv : public CPackagedStreamConv {
public:
    explicit CAVIStreamConv(int convType);

    // The writer's headers are rewritten at the end, which a stream cannot
    // take: a sequential conversion starts it to write them once.
    int open(const char* path) override;

protected:
    bool placesSoundFromFirstPicture() const override { return true; }
};

} // namespace StreamConvertor
} // namespace Orvik
