# Browser libraries of the charting package (ECharts, ECharts GL), pinned by package.json
# and package-lock.json: `npm ci` installs them into the build folder, the build tree gets a
# copy beside python/vistrel, and the wheel ships them inside the package (vistrel/static),
# so charts draw offline.
find_program(VISTREL_NPM npm)
if(NOT VISTREL_NPM)
  # a source tree that already carries the pinned files (an unpacked release) needs no npm
  set(VISTREL_SHIPPED "${PROJECT_SOURCE_DIR}/src/vistrel/static")
  if(EXISTS "${VISTREL_SHIPPED}/echarts.min.js" AND EXISTS "${VISTREL_SHIPPED}/echarts-gl.min.js")
    message(STATUS "vistrel: npm not found; using the chart libraries in src/vistrel/static")
    install(FILES "${VISTREL_SHIPPED}/echarts.min.js" "${VISTREL_SHIPPED}/echarts-gl.min.js"
            DESTINATION vistrel/static)
    return()
  endif()
  message(FATAL_ERROR "vistrel: npm (Node.js) is needed to build tarsic: it installs the pinned "
                      "ECharts libraries that every chart draws with. Install Node.js with npm "
                      "(on Debian: apt-get install nodejs npm) and build again.")
endif()

set(VISTREL_NPM_DIR "${CMAKE_BINARY_DIR}/vistrel-npm")
file(MAKE_DIRECTORY "${VISTREL_NPM_DIR}")
set(VISTREL_DIST
  "${VISTREL_NPM_DIR}/node_modules/echarts/dist/echarts.min.js"
  "${VISTREL_NPM_DIR}/node_modules/echarts-gl/dist/echarts-gl.min.js")
set(VISTREL_TREE_ASSETS "${TARSIC_PY_TREE}/vistrel_assets")

add_custom_command(
  OUTPUT ${VISTREL_DIST}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          "${PROJECT_SOURCE_DIR}/package.json" "${PROJECT_SOURCE_DIR}/package-lock.json"
          "${VISTREL_NPM_DIR}"
  COMMAND "${VISTREL_NPM}" ci --no-audit --no-fund --ignore-scripts
  COMMAND ${CMAKE_COMMAND} -E touch ${VISTREL_DIST}
  WORKING_DIRECTORY "${VISTREL_NPM_DIR}"
  DEPENDS "${PROJECT_SOURCE_DIR}/package.json" "${PROJECT_SOURCE_DIR}/package-lock.json"
  COMMENT "vistrel: installing the pinned ECharts libraries (npm ci)"
  VERBATIM)

add_custom_command(
  OUTPUT "${VISTREL_TREE_ASSETS}/echarts.min.js" "${VISTREL_TREE_ASSETS}/echarts-gl.min.js"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${VISTREL_TREE_ASSETS}"
  COMMAND ${CMAKE_COMMAND} -E copy ${VISTREL_DIST} "${VISTREL_TREE_ASSETS}"
  DEPENDS ${VISTREL_DIST}
  VERBATIM)

add_custom_target(vistrel_assets ALL
  DEPENDS "${VISTREL_TREE_ASSETS}/echarts.min.js" "${VISTREL_TREE_ASSETS}/echarts-gl.min.js")

install(FILES ${VISTREL_DIST} DESTINATION vistrel/static)
