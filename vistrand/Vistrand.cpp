/*
 * Emits the bodies of the members that the header only declares, all defaulted.
 */
#include "vistrand/Vistrand.h"

Vistrand::Vistrand() = default;

Vistrand::~Vistrand() = default;

Vistrand& Vistrand::operator=(const Vistrand&) = default;
