# C++ tests of the particle-swarm kernels, built in developer trees only. The
# kernel source is compiled into the test itself, under address and
# undefined-behaviour sanitizers where the compiler has them.
if(NOT SKBUILD)
  add_executable(flock_kernels_test
    "${PROJECT_SOURCE_DIR}/tests/core/flock_kernels_test.cpp"
    "${PROJECT_SOURCE_DIR}/src/core/flock.cpp")
  target_include_directories(flock_kernels_test PRIVATE "${PROJECT_SOURCE_DIR}/src")
  set_target_properties(flock_kernels_test PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/core")
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=address,undefined")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=address,undefined")
  check_cxx_source_compiles("int main() { return 0; }" TARSIC_HAVE_SANITIZERS)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(TARSIC_HAVE_SANITIZERS)
    target_compile_options(flock_kernels_test PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all -g)
    target_link_options(flock_kernels_test PRIVATE -fsanitize=address,undefined)
  endif()
  enable_testing()
  add_test(NAME flock_kernels COMMAND flock_kernels_test)
endif()
