# Type stubs for the compiled modules, written after they are built.
#
# tools/gen_stubs.py imports every module and writes a .pyi beside it in the
# build tree, plus py.typed; a wheel installs them with the modules. A failure
# fails the build: a package without its stubs is not silently shipped.

function(tarsic_stubs)
  get_property(modules GLOBAL PROPERTY TARSIC_MODULES)
  get_property(targets GLOBAL PROPERTY TARSIC_MODULE_TARGETS)
  set(stamp "${CMAKE_BINARY_DIR}/tarsic-stubs.stamp")
  set(args --tree "${TARSIC_PY_TREE}" --out "${TARSIC_PY_TREE}" --package tarsic
      --pyproject "${PROJECT_SOURCE_DIR}/pyproject.toml")
  set(env "")
  if(SKBUILD)
    # the plain Python files stay in src/; the runtime dependencies come from the
    # interpreter's own environment, not the isolated one that holds the build tools
    list(APPEND args --src "${PROJECT_SOURCE_DIR}/src")
    set(env --unset=PYTHONPATH --unset=PYTHONNOUSERSITE)
  endif()
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -E env ${env}
            "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tools/gen_stubs.py" ${args} ${modules}
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${targets} "${PROJECT_SOURCE_DIR}/tools/gen_stubs.py"
            "${PROJECT_SOURCE_DIR}/src/tarsic/__init__.py" "${PROJECT_SOURCE_DIR}/pyproject.toml"
    COMMENT "tarsic: generating type stubs for the compiled modules"
    VERBATIM)
  add_custom_target(tarsic_stubs ALL DEPENDS "${stamp}")
  install(DIRECTORY "${TARSIC_PY_TREE}/tarsic/" DESTINATION tarsic
          FILES_MATCHING PATTERN "*.pyi" PATTERN "py.typed")
endfunction()
