# A compiler cache, when the machine has one, makes a repeated build of the same checkout
# cheap; -DTARSIC_COMPILER_CACHE=OFF builds without. Included before any target.
option(TARSIC_COMPILER_CACHE "compile through ccache or sccache when present" ON)
if(TARSIC_COMPILER_CACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(TARSIC_CACHE_PROGRAM NAMES ccache sccache)
  if(TARSIC_CACHE_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER "${TARSIC_CACHE_PROGRAM}")
  endif()
endif()
