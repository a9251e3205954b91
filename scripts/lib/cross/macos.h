/* What macOS changes in the Linux configuration header included before this
 * one, for the checks of scripts/cross-check. macOS is LP64 like Linux
 * x86-64 (the same sizes of int, long, pointers, size_t, wchar_t); on arm64
 * its long double is the double (Apple's arm64 ABI), and neither target has
 * the Linux-only interfaces below. */
#undef HAVE_SYS_EPOLL_H
#undef HAVE_EPOLL
#undef HAVE_EPOLL_CREATE1
#undef HAVE_SYS_SENDFILE_H
#undef HAVE_LINUX_LIMITS_H
#undef HAVE_LINUX_RANDOM_H
#undef HAVE_SYS_SYSMACROS_H
#undef HAVE_PTY_H
#undef HAVE_ALLOCA_H
#undef HAVE_ENDIAN_H
#undef HAVE_MEMRCHR
#undef HAVE_PIPE2
#undef HAVE_DUP3
#undef HAVE_ACCEPT4
#undef HAVE_LIBINTL_H
#define WITH_DYLD 1
#define HAVE_DYNAMIC_LOADING 1
#ifdef __aarch64__
#undef SIZEOF_LONG_DOUBLE
#define SIZEOF_LONG_DOUBLE 8
#endif
