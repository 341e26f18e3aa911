// The players' and recorders' log: the component logger at level 4 under
// the caller's tag.
#pragma once

#include "base/Mobile/LogManager.h"

#define PLAYER_LOG(tag, ...) ::Orvik::Mobile::writeLog(__FILE__, __LINE__, __func__, 4, tag, __VA_ARGS__)
