// Per-thread last error code and the process-wide table of error texts.
#pragma once

#include "base/Infra3/FlexString.h"

namespace Orvik {
namespace Infra {

void setLastError(int code);
// 0 in a thread that never set a code.
int getLastError();

// A null text registers an empty text; registering again replaces the text.
void setErrorText(int code, const char* text);
void setErrorText(int code, const flex_string& text);

// The registered text, or an empty text. The pointer stays valid until the
// same code's text is replaced.
const char* getErrorText(int code);
void getErrorText(int code, flex_string& text);

} // namespace Infra
} // namespace Orvik
