/* The configuration header of CPython on 64-bit Windows (x86-64 and arm64),
 * for the checks of scripts/cross-check with MinGW-w64 (the C library that
 * zig brings) and with clang in cl.exe mode (_MSC_VER, Wine's C runtime
 * headers). CPython's own Windows header (PC/pyconfig.h of its source) is
 * not installed with any Linux interpreter and Debian's mirror serves no
 * source packages, so this one is written from the facts it states: the
 * LLP64 model (long is 32 bits, wchar_t 16), the interpreter built as a DLL
 * whose functions and data are imported with __declspec(dllimport), the
 * Windows threads and dynamic loading, and the headers that MinGW-w64 has. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define Py_WINVER 0x0A00
#define Py_NTDDI 0x0A000000
#define HAVE_DECLSPEC_DLL
#define Py_ENABLE_SHARED 1
#define HAVE_DYNAMIC_LOADING
#define WITH_DOC_STRINGS 1
#define WITH_PYMALLOC 1
#define WITH_FREELISTS 1
#define PLATFORM "win32"
#define PREFIX ""

#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_HKEY 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_PID_T 4
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_MAX_ALIGN_T 8

#define HAVE_LONG_LONG 1
#define PY_LONG_LONG long long
#define PY_LLONG_MIN LLONG_MIN
#define PY_LLONG_MAX LLONG_MAX
#define PY_ULLONG_MAX ULLONG_MAX
#ifdef _MSC_VER
/* MSVC's C runtime has no ssize_t (nor pid_t): Py_ssize_t is defined here,
 * as CPython's own header does for that compiler. */
typedef __int64 Py_ssize_t;
#define PY_SSIZE_T_MAX LLONG_MAX
#define HAVE_PY_SSIZE_T 1
typedef int pid_t;
#else
#define HAVE_SSIZE_T 1
#endif
#define HAVE_USABLE_WCHAR_T 1
#define HAVE_WCHAR_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_ERRNO_H 1
#define HAVE_FCNTL_H 1
#define HAVE_IO_H 1
#define HAVE_PROCESS_H 1
#define HAVE_SIGNAL_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_DIRECT_H 1
#define HAVE_CLOCK 1
#define HAVE_STRFTIME 1
#define HAVE_MKTIME 1
#define HAVE_ERF 1
#define HAVE_ERFC 1
#define DONT_HAVE_SIG_ALARM
#define DONT_HAVE_SIG_PAUSE
#define USE_SOCKET

/* The headers' own switch for the free-threaded build (3.13 on). */
#undef Py_GIL_DISABLED

#endif
