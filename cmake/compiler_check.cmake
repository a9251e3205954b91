# Included before project(): when no C++ compiler can be found (and no
# toolchain file names one), say what the module needs and how to get it,
# before CMake's own message about the compiler (which names neither).  After
# project(), pct_require_cxx17() says the same when the compiler found
# cannot compile C++17.
#
# Where the compiler's name comes from is said as it is: the environment's
# CXX, or, in a build by pip (scikit-build-core), the interpreter's own
# configuration (sysconfig's CXX), which scikit-build-core puts in CXX when
# the environment sets none; else the names that CMake tries.  CMake looks
# for it on PATH only, so one that exists only in a system folder off PATH
# gets a message of its own.

set(PCT_COMPILER_HELP
  "Pre_config_tesra is written in C++17 and needs a C++ compiler that supports it "
  "(GCC 8 or newer, or Clang 5 or newer). Install one:\n"
  "  Debian, Ubuntu:  sudo apt-get install g++\n"
  "  Fedora:          sudo dnf install gcc-c++\n"
  "or name the one to use with the CXX environment variable "
  "(CXX=clang++ pip install ...).")

if(NOT CMAKE_CXX_COMPILER AND NOT CMAKE_TOOLCHAIN_FILE)
  if(NOT "$ENV{CXX}" STREQUAL "")
    # CXX may carry options after the program ("g++ -pthread").
    separate_arguments(pct_cxx_words UNIX_COMMAND "$ENV{CXX}")
    list(GET pct_cxx_words 0 pct_cxx_program)
    set(pct_cxx_names "${pct_cxx_program}")
    set(pct_cxx_source "the environment variable CXX names '${pct_cxx_program}'")
    set(pct_cxx_missing "${pct_cxx_source}, which cannot be found")
    if(DEFINED SKBUILD AND Python_EXECUTABLE)
      execute_process(
        COMMAND "${Python_EXECUTABLE}" -c
          "import sysconfig; print(sysconfig.get_config_var('CXX') or '')"
        OUTPUT_VARIABLE pct_config_cxx
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE pct_config_status)
      if(pct_config_status EQUAL 0 AND "${pct_config_cxx}" STREQUAL "$ENV{CXX}")
        string(CONCAT pct_cxx_source
          "the build takes '${pct_cxx_program}', the compiler of the Python "
          "interpreter's configuration (its sysconfig's CXX), as no CXX is set")
        set(pct_cxx_missing "${pct_cxx_source}, and it cannot be found")
      endif()
    endif()
  else()
    # The names CMake tries on Linux.
    set(pct_cxx_names c++ g++ clang++ icpx)
    set(pct_cxx_source "CMake looks for c++, g++, clang++ or icpx")
    set(pct_cxx_missing "none of c++, g++, clang++ or icpx can be found")
  endif()
  # On PATH (a name with a folder is taken as it is), as CMake looks.
  find_program(PCT_FOUND_CXX NAMES ${pct_cxx_names} NO_DEFAULT_PATH
    PATHS ENV PATH)
  set(pct_cxx_found "${PCT_FOUND_CXX}")
  unset(PCT_FOUND_CXX CACHE)
  if(NOT pct_cxx_found)
    find_program(PCT_FOUND_CXX NAMES ${pct_cxx_names} NO_DEFAULT_PATH
      PATHS /usr/local/bin /usr/bin /bin)
    set(pct_cxx_elsewhere "${PCT_FOUND_CXX}")
    unset(PCT_FOUND_CXX CACHE)
    string(CONCAT pct_help ${PCT_COMPILER_HELP})
    if(pct_cxx_elsewhere)
      get_filename_component(pct_cxx_folder "${pct_cxx_elsewhere}" DIRECTORY)
      message(FATAL_ERROR
        "No C++ compiler found on PATH: ${pct_cxx_source}, and the one found "
        "is ${pct_cxx_elsewhere}, outside PATH. Put ${pct_cxx_folder} on "
        "PATH (the compiler finds its assembler and linker there too), or name "
        "the compiler with its full path: CXX=${pct_cxx_elsewhere}.")
    endif()
    message(FATAL_ERROR
      "No C++ compiler found: ${pct_cxx_missing}.\n${pct_help}")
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
