#include "streamconvertor/StreamToFile.h"

namespace Orvik {
namespace StreamConvertor {

// The converter components register here once they are part of the build;
// until then "StreamToFile" is found only when something else registered it.
void initStreamConvertor() {}

} // namespace StreamConvertor
} // namespace Orvik
