# Included before project(): when no C++ compiler can be found (and no
# toolchain file names one), say what the module needs and how to get it,
# before CMake's own message about the compiler (which names neither).  After
# project(), pct_require_cxx17() says the same when the compiler found
# cannot compile C++17.

set(PCT_COMPILER_HELP
  "Pre_config_tesra is written in C++17 and needs a C++ compiler that supports it "
  "(GCC 8 or newer, or Clang 5 or newer). Install one:\n"
  "  Debian, Ubuntu:  sudo apt-get install g++\n"
  "  Fedora:          sudo dnf install gcc-c++\n"
  "or name the one to use with the CXX environment variable "
  "(CXX=clang++ pip install ...).")

if(NOT CMAKE_CXX_COMPILER AND NOT CMAKE_TOOLCHAIN_FILE)
  if(NOT "$ENV{CXX}" STREQUAL "")
    # CXX may carry options after the program ("g++ -m64").
    separate_arguments(pct_cxx_words UNIX_COMMAND "$ENV{CXX}")
    list(GET pct_cxx_words 0 pct_cxx_program)
    set(pct_cxx_names "${pct_cxx_program}")
    set(pct_cxx_where "the environment variable CXX names '${pct_cxx_program}', which cannot be found")
  else()
    # The names CMake tries on Linux, in PATH and in the system's own
    # folders, which CMake searches too.
    set(pct_cxx_names c++ g++ clang++ icpx)
    set(pct_cxx_where "none of c++, g++, clang++ or icpx is on PATH")
  endif()
  find_program(PCT_FOUND_CXX NAMES ${pct_cxx_names} PATHS /usr/local/bin /usr/bin /bin)
  set(pct_cxx_found "${PCT_FOUND_CXX}")
  unset(PCT_FOUND_CXX CACHE)
  if(NOT pct_cxx_found)
    string(CONCAT pct_help ${PCT_COMPILER_HELP})
    message(FATAL_ERROR "No C++ compiler found: ${pct_cxx_where}.\n${pct_help}")
  endif()
endif()

function(pct_require_cxx17)
  if(NOT "cxx_std_17" IN_LIST CMAKE_CXX_COMPILE_FEATURES)
    string(CONCAT pct_help ${PCT_COMPILER_HELP})
    message(FATAL_ERROR
      "The C++ compiler ${CMAKE_CXX_COMPILER} (${CMAKE_CXX_COMPILER_ID} "
      "${CMAKE_CXX_COMPILER_VERSION}) does not support C++17.\n${pct_help}")
  endif()
endfunction()
