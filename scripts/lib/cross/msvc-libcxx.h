/* Forced first into every source of the MSVC-compatible check of
 * scripts/cross-check (clang-cl.cmake, /FI): the configuration of the libc++
 * headers that the ziglang wheel ships. Zig's copy reads no __config_site;
 * zig's own driver passes these as -D flags, which are the ones it gives for
 * its Windows targets (`python -m ziglang c++ -### -target x86_64-windows-gnu`),
 * with two changes for a compiler in cl.exe mode:
 *  - _LIBCPP_NO_VCRUNTIME: libc++ on the Microsoft ABI would take <new> and
 *    <exception> from MSVC's vcruntime headers, which are not on this
 *    machine; it declares them itself instead.
 *  - _LIBCPP_REMOVE_TRANSITIVE_INCLUDES: <utility> does not drag in <cmath>,
 *    whose C++ overloads of isinf and the rest libc++ expects from the UCRT
 *    headers (Wine's math.h has the C macros only). MSVC's <utility> does
 *    not include <cmath> either. */
#ifndef PCT_MSVC_LIBCXX_H
#define PCT_MSVC_LIBCXX_H

#define _LIBCPP_ABI_VERSION 1
#define _LIBCPP_ABI_NAMESPACE __1
#define _LIBCPP_HAS_THREADS 1
#define _LIBCPP_HAS_MONOTONIC_CLOCK 1
#define _LIBCPP_HAS_TERMINAL 1
#define _LIBCPP_HAS_MUSL_LIBC 0
#define _LIBCPP_HAS_VENDOR_AVAILABILITY_ANNOTATIONS 0
#define _LIBCPP_HAS_FILESYSTEM 1
#define _LIBCPP_HAS_RANDOM_DEVICE 1
#define _LIBCPP_HAS_LOCALIZATION 1
#define _LIBCPP_HAS_UNICODE 1
#define _LIBCPP_HAS_WIDE_CHARACTERS 1
#define _LIBCPP_HAS_NO_STD_MODULES 1
#define _LIBCPP_PSTL_BACKEND_SERIAL 1
#define _LIBCPP_HARDENING_MODE _LIBCPP_HARDENING_MODE_NONE
#define _LIBCPP_ASSERTION_SEMANTIC_DEFAULT _LIBCPP_ASSERTION_SEMANTIC_IGNORE

#define _LIBCPP_NO_VCRUNTIME 1
#define _LIBCPP_REMOVE_TRANSITIVE_INCLUDES 1

#endif
