#pragma once

// Marks what programs linking the runtime library reach by name or by type
// test; kept visible even when the rest of the library is built hidden.
#define QIV_EXPORT __attribute__((visibility("default")))
