# CMake toolchain file for scripts/cross-check: clang of the ziglang wheel for
# the target PCT_ZIG_TARGET (e.g. aarch64-macos, x86_64-windows-gnu,
# aarch64-linux-musl), through the wrapper PCT_ZIG_CXX that runs
# `python -m ziglang c++ -target TARGET`.
string(REGEX MATCH "^[^-]+" pct_arch "${PCT_ZIG_TARGET}")
if(PCT_ZIG_TARGET MATCHES "-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  # No SDK here: zig brings the macOS headers and libraries itself.
  set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
elseif(PCT_ZIG_TARGET MATCHES "-windows")
  set(CMAKE_SYSTEM_NAME Windows)
else()
  set(CMAKE_SYSTEM_NAME Linux)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${pct_arch})
set(CMAKE_CXX_COMPILER "${PCT_ZIG_CXX}")
set(CMAKE_CXX_COMPILER_TARGET "${PCT_ZIG_TARGET}")
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PCT_ZIG_TARGET PCT_ZIG_CXX)
# Read after the platform's own rules (they would set it back).
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/zig-rules.cmake")
# The module uses nothing of the C++ runtime library: linking without it
# spares zig building libc++ for each target (minutes each on a cold cache),
# and CMake's compiler checks make static libraries instead of programs.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-nostdlib++")
