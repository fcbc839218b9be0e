# Helpers that turn a dotted module path into a compiled extension module.
#
# Every module is built into a mirror of the installed package under
# ${TARSIC_PY_TREE}, so a developer can run the tests against the build
# folder (PYTHONPATH=<build>/python) without installing anything.

set(TARSIC_PY_TREE "${CMAKE_BINARY_DIR}/python" CACHE INTERNAL "")
file(MAKE_DIRECTORY "${TARSIC_PY_TREE}/tarsic")

# tarsic_library(<name> <source>...): the code of headers many modules share,
# compiled once into lib<name>.so in the package root (beside the toolkit) instead
# of into every module that includes them; an edit to that code rebuilds the
# library only. Its declarations carry TARSIC_TK_API (modules are built with
# hidden symbols). Every module links every such library.
function(tarsic_library name)
  list(TRANSFORM ARGN PREPEND "${PROJECT_SOURCE_DIR}/")
  add_library(${name} SHARED ${ARGN})
  target_link_libraries(${name} PUBLIC tarsic_toolkit PRIVATE tarsic_core)
  target_compile_options(${name} PRIVATE -Wno-attributes)
  target_precompile_headers(${name} REUSE_FROM tarsic_pch)
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY "${TARSIC_PY_TREE}/tarsic"
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} LIBRARY DESTINATION tarsic)
  set_property(GLOBAL APPEND PROPERTY TARSIC_LIBRARIES ${name})
endfunction()

# tarsic_module(<dotted.path> [SOURCES <files beside it>...] [PARTS <files under src/>...] [LIBS <targets>...])
# A module may spread over several translation units (SOURCES in its folder,
# PARTS anywhere under src/), so an edit to one of them rebuilds that unit alone.
function(tarsic_module dotted)
  cmake_parse_arguments(ARG "" "" "SOURCES;PARTS;LIBS" ${ARGN})
  string(REPLACE "." "/" relpath "${dotted}")
  string(REPLACE "." "_" target "${dotted}")
  get_filename_component(reldir "${relpath}" DIRECTORY)
  get_filename_component(modname "${relpath}" NAME)
  set(source "${PROJECT_SOURCE_DIR}/src/${relpath}.cpp")
  if(NOT EXISTS "${source}")
    message(WARNING "tarsic: ${dotted} has no source yet (${source}); skipped")
    return()
  endif()

  set(sources "${source}")
  foreach(extra IN LISTS ARG_SOURCES)
    list(APPEND sources "${PROJECT_SOURCE_DIR}/src/${reldir}/${extra}")
  endforeach()
  foreach(part IN LISTS ARG_PARTS)
    list(APPEND sources "${PROJECT_SOURCE_DIR}/src/${part}")
  endforeach()

  pybind11_add_module(${target} MODULE NO_EXTRAS ${sources})
  get_property(shared_code GLOBAL PROPERTY TARSIC_LIBRARIES)
  target_link_libraries(${target} PRIVATE ${shared_code} tarsic_toolkit tarsic_core ${ARG_LIBS})
  target_precompile_headers(${target} REUSE_FROM tarsic_pch)

  # the toolkit library sits in the package root; reach it from the module's folder
  string(REPLACE "/" ";" parts "${reldir}")
  list(LENGTH parts depth)
  math(EXPR ups "${depth} - 1")
  set(rpath "$ORIGIN")
  if(ups GREATER 0)
    foreach(i RANGE 1 ${ups})
      string(APPEND rpath "/..")
    endforeach()
  endif()
  # a rebuilt shared library needs no relink of its ~150 users: they find its symbols
  # when loaded, and a module whose own code changed relinks anyway
  set_target_properties(${target} PROPERTIES
    LINK_DEPENDS_NO_SHARED ON
    OUTPUT_NAME "${modname}"
    LIBRARY_OUTPUT_DIRECTORY "${TARSIC_PY_TREE}/${reldir}"
    BUILD_RPATH "${rpath}"
    INSTALL_RPATH "${rpath}")
  install(TARGETS ${target} LIBRARY DESTINATION "${reldir}")
  set_property(GLOBAL APPEND PROPERTY TARSIC_MODULES "${dotted}")
  set_property(GLOBAL APPEND PROPERTY TARSIC_MODULE_TARGETS ${target})
endfunction()

# Mirror the plain Python files of the source tree into the build tree as
# symbolic links, so edits to them need no rebuild.
function(tarsic_finish_tree)
  if(SKBUILD)
    return()
  endif()
  file(GLOB_RECURSE pyfiles CONFIGURE_DEPENDS
       RELATIVE "${PROJECT_SOURCE_DIR}/src/tarsic"
       "${PROJECT_SOURCE_DIR}/src/tarsic/*.py"
       "${PROJECT_SOURCE_DIR}/src/tarsic/*.csv")
  foreach(f IN LISTS pyfiles)
    get_filename_component(d "${TARSIC_PY_TREE}/tarsic/${f}" DIRECTORY)
    file(MAKE_DIRECTORY "${d}")
    # a module that moved leaves a Python file at its old path: a compiled one left
    # there by an older build would be imported in its place
    get_filename_component(stem "${f}" NAME_WE)
    file(GLOB stale "${d}/${stem}.cpython-*")
    if(stale)
      file(REMOVE ${stale} "${d}/${stem}.pyi")
    endif()
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/tarsic/${f}"
         "${TARSIC_PY_TREE}/tarsic/${f}" SYMBOLIC)
  endforeach()
  if(EXISTS "${PROJECT_SOURCE_DIR}/src/vistrel" AND NOT EXISTS "${TARSIC_PY_TREE}/vistrel")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/vistrel" "${TARSIC_PY_TREE}/vistrel" SYMBOLIC)
  endif()
endfunction()
