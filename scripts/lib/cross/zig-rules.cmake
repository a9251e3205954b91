# Link rules for scripts/cross-check, read after CMake's platform rules. The
# Mach-O linker of zig 0.17.1 crashes (SIGSEGV) when it makes a bundle
# (-bundle, CMake's choice for a module on macOS); the module is linked as a
# dynamic library there instead, which CPython's dlopen loads the same way.
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared")
endif()
