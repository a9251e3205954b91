/* What musl changes in the glibc configuration header included before this
 * one, for the checks of scripts/cross-check: the sizes are the same (both
 * follow the psABI of the processor), and musl lacks these glibc
 * extensions. */
#undef HAVE_GLIBC_MEMMOVE_BUG
#undef HAVE_LIBINTL_H
#undef HAVE_DECL_RTLD_DEEPBIND
#undef HAVE_RTLD_DEEPBIND
#undef HAVE_GETRANDOM_SYSCALL
