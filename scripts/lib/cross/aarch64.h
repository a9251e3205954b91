/* What aarch64 changes in the x86-64 configuration header included before
 * this one, for the checks of scripts/cross-check: both are LP64 with a
 * 16-byte long double on Linux, and aarch64 has no x87 or x86-64 assembly. */
#undef HAVE_GCC_ASM_FOR_X87
#undef HAVE_GCC_ASM_FOR_X64
