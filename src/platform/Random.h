#pragma once
// Random bytes from the kernel's CSPRNG.

#include <cstddef>

// Fills `size` bytes at `data`; false when the kernel could not give them.
bool RandomBytes(void* data, std::size_t size);
