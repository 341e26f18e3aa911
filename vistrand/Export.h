// Marks what the video component exports. The library is built with hidden
// visibility, so everything without this mark stays inside it.
#pragma once

#define VISTRAND_API __attribute__((visibility("default")))
// Inside an exported class: a helper the library keeps to itself.
#define VISTRAND_HIDDEN __attribute__((visibility("hidden")))
