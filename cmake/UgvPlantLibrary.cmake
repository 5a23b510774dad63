# The model library: one object library of the model sources, the shared
# library exporting the thirteen entry points, and (on ELF) the post-link step
# that gives DllCreatModel its decorated name; on ELF also the tools' library
# of the same objects with the noise settings besides.

include(${CMAKE_CURRENT_LIST_DIR}/UgvModelSources.cmake)

add_library(ugv_plant_model OBJECT ${UGV_MODEL_SOURCES})
target_include_directories(ugv_plant_model PUBLIC
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_compile_options(ugv_plant_model PUBLIC ${UGV_FP_FLAGS} PRIVATE ${UGV_WARNINGS})
set_target_properties(ugv_plant_model PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

add_library(ugv_plant SHARED src/host/entry_points.cpp)
target_link_libraries(ugv_plant PRIVATE ugv_plant_model)
target_compile_options(ugv_plant PRIVATE ${UGV_WARNINGS})
# Hosts that link at build time get the public header with the target.
target_include_directories(ugv_plant INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# libugv_plant.so.1.0.0 with SONAME libugv_plant.so.1 and the symlinks
# libugv_plant.so.1 and libugv_plant.so (the major version changes with the
# entry points or the record layouts).
set_target_properties(ugv_plant PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME ugv_plant
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

set(UGV_DECORATED_CREAT_MODEL "?DllCreatModel@@YAXXZ")
set(UGV_CREAT_MODEL_PLACEHOLDER "_DllCreatModel__YAXXZ")

if(WIN32)
  # The module definition file exports the decorated name.
  target_sources(ugv_plant PRIVATE ${PROJECT_SOURCE_DIR}/src/host/ugv_plant.def)
  set_target_properties(ugv_plant PROPERTIES PREFIX "")
else()
  add_executable(elf-rename-symbol tools/elf-rename-symbol/elf_rename_symbol.cpp)
  target_compile_options(elf-rename-symbol PRIVATE ${UGV_WARNINGS})

  # Only the names of the version script are exported; a SysV hash table
  # only, so that the placeholder can be renamed and the table rebuilt after
  # linking.
  function(ugv_export_entry_points target version_script)
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${version_script}
      -Wl,--hash-style=sysv -Wl,--exclude-libs,ALL -Wl,-z,defs)
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${version_script})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND elf-rename-symbol $<TARGET_FILE:${target}>
              ${UGV_CREAT_MODEL_PLACEHOLDER} ${UGV_DECORATED_CREAT_MODEL}
      COMMENT "Exporting DllCreatModel of ${target} as ${UGV_DECORATED_CREAT_MODEL}"
      VERBATIM)
    add_dependencies(${target} elf-rename-symbol)
  endfunction()
  ugv_export_entry_points(ugv_plant ${PROJECT_SOURCE_DIR}/src/host/exports.map)

  # The tools' library: the same model objects, the thirteen entry points and
  # the noise settings of include/ugv_plant_tools.h, for ugv-run, the Python
  # package and hosts that vary the noise. The host library keeps exactly
  # its thirteen exports.
  add_library(ugv_plant_tools SHARED src/host/entry_points.cpp src/host/tools_entry_points.cpp)
  target_link_libraries(ugv_plant_tools PRIVATE ugv_plant_model)
  target_compile_options(ugv_plant_tools PRIVATE ${UGV_WARNINGS})
  target_include_directories(ugv_plant_tools INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # libugv_plant_tools.so.1.0.0, SONAME libugv_plant_tools.so.1, versioned
  # with the host library.
  set_target_properties(ugv_plant_tools PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ugv_plant_tools
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  ugv_export_entry_points(ugv_plant_tools ${PROJECT_SOURCE_DIR}/src/host/tools_exports.map)
  install(TARGETS ugv_plant_tools EXPORT ugv_plant_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/ugv_plant_tools.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

# The installed libraries are the renamed files themselves (install copies
# the build's file), so their export tables are the build's.
install(TARGETS ugv_plant EXPORT ugv_plant_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/ugv_plant.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
