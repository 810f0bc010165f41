// Binding of the shell's program-installation library for ":QALINI" lines.
#pragma once
#include <cstdint>

// 0 when the library is loaded and all fourteen entry points were found.
uint16_t bind_install_library();
