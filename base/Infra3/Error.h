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

// The registered text, or an empty text: as plain characters (the default;
// the pointer stays valid until the same code's text is replaced) or, with
// getErrorText<flex_string>, as a new library string. C++ tells two forms
// apart by their arguments only, so the result type is the template's.
template <typename Text = const char*>
Text getErrorText(int code);
template <>
const char* getErrorText<const char*>(int code);
template <>
flex_string getErrorText<flex_string>(int code);

} // namespace Infra
} // namespace Orvik
