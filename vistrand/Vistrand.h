// The library's own class: it holds nothing and does nothing; programs
// built against the library may name it.
#pragma once

#include "vistrand/Export.h"

class VISTRAND_API Vistrand {
public:
    Vistrand();
    ~Vistrand();
    Vistrand(const Vistrand&) = default;
    Vistrand& operator=(const Vistrand& other);
};
