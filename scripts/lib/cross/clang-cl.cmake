# CMake toolchain file for the MSVC-compatible check of scripts/cross-check:
# clang of the ziglang wheel in its cl.exe mode (clang-cl, through the
# wrapper PCT_CLANG_CL), for PCT_MSVC_TARGET (x86_64-pc-windows-msvc or
# aarch64-pc-windows-msvc). It takes MSVC's options, defines _MSC_VER and not
# __GNUC__, and follows the Microsoft ABI; CMake sees an MSVC-like compiler,
# so the build gets the project's MSVC flags.
# Microsoft's C runtime and C++ library headers are not on this machine: the
# C headers are Wine's (PCT_WINE_INCLUDE: its msvcrt and windows folders, a
# C runtime written to MSVC's UCRT), the C++ headers libc++'s from the
# ziglang wheel (PCT_ZIG_LIB), configured by msvc-libcxx.h. The runtime's
# import libraries are not here either, so the check compiles the objects
# and links nothing (scripts/cross-check).
string(REGEX MATCH "^[^-]+" pct_arch "${PCT_MSVC_TARGET}")
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${pct_arch})
set(CMAKE_CXX_COMPILER "${PCT_CLANG_CL}")
set(CMAKE_CXX_COMPILER_TARGET "${PCT_MSVC_TARGET}")
# lib.exe's part (static libraries of CMake's own checks).
set(CMAKE_AR "${PCT_LLVM_LIB}")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
    PCT_MSVC_TARGET PCT_CLANG_CL PCT_LLVM_LIB PCT_ZIG_LIB PCT_WINE_INCLUDE)
# libc++ first, then clang's own headers (the resource folder of the wheel's
# clang, which the bare `zig clang` does not find by itself), then the C
# runtime's: libc++'s <stddef.h> and the others wrap the C library's.
set(CMAKE_CXX_FLAGS_INIT
    "/clang:-resource-dir=${PCT_ZIG_LIB} /clang:-isystem${PCT_ZIG_LIB}/libcxx/include \
/imsvc${PCT_WINE_INCLUDE}/msvcrt /imsvc${PCT_WINE_INCLUDE}/windows \
/FI${CMAKE_CURRENT_LIST_DIR}/msvc-libcxx.h")
