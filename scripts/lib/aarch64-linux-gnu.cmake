# CMake toolchain file: Linux aarch64 with Debian's cross compiler
# (g++-aarch64-linux-gnu), which builds against its own C library
# (/usr/aarch64-linux-gnu, the glibc of this machine's Debian release).
#
# PCT_TARGET_ROOT (environment) names a Debian arm64 root (scripts/arm64-root)
# that holds the target interpreter's headers. The interpreter run under
# emulation reports its include folder as it sees it (/usr/include/python3.X),
# so the folder is taken from that root here; Debian's pyconfig.h there
# includes <aarch64-linux-gnu/python3.X/pyconfig.h>, found in the root's
# /usr/include, searched after the cross compiler's own headers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(DEFINED ENV{PCT_TARGET_ROOT})
  set(pct_target_root "$ENV{PCT_TARGET_ROOT}")
  set(CMAKE_FIND_ROOT_PATH "${pct_target_root}")
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_CXX_FLAGS_INIT "-idirafter ${pct_target_root}/usr/include")
  # Given only the interpreter (the tests' variant builds), FindPython would
  # look for its headers outside the root: the folder is asked of it.
  if(DEFINED Python_EXECUTABLE AND NOT DEFINED Python_INCLUDE_DIR)
    execute_process(
      COMMAND "${Python_EXECUTABLE}" -c "import sysconfig; print(sysconfig.get_paths()['include'])"
      OUTPUT_VARIABLE pct_include OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(Python_INCLUDE_DIR "${pct_include}" CACHE PATH "")
  endif()
  foreach(pct_var Python_INCLUDE_DIR Python3_INCLUDE_DIR)
    if(DEFINED ${pct_var} AND NOT ${pct_var} MATCHES "^${pct_target_root}"
        AND EXISTS "${pct_target_root}${${pct_var}}")
      set(${pct_var} "${pct_target_root}${${pct_var}}" CACHE PATH "" FORCE)
    endif()
  endforeach()
endif()
