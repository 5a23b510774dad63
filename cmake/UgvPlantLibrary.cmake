# The model library: one object library of the model sources, the shared
# library exporting the thirteen entry points, and (on ELF) the post-link step
# that gives DllCreatModel its decorated name.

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
  # Only the entry points are exported; a SysV hash table only, so that the
  # placeholder can be renamed and the table rebuilt after linking.
  target_link_options(ugv_plant PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/host/exports.map
    -Wl,--hash-style=sysv -Wl,--exclude-libs,ALL -Wl,-z,defs)
  set_target_properties(ugv_plant PROPERTIES
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/host/exports.map)

  add_executable(elf-rename-symbol tools/elf-rename-symbol/elf_rename_symbol.cpp)
  target_compile_options(elf-rename-symbol PRIVATE ${UGV_WARNINGS})
  add_custom_command(TARGET ugv_plant POST_BUILD
    COMMAND elf-rename-symbol $<TARGET_FILE:ugv_plant>
            ${UGV_CREAT_MODEL_PLACEHOLDER} ${UGV_DECORATED_CREAT_MODEL}
    COMMENT "Exporting DllCreatModel as ${UGV_DECORATED_CREAT_MODEL}"
    VERBATIM)
  add_dependencies(ugv_plant elf-rename-symbol)
endif()

# The installed library is the renamed file itself (install copies the
# build's file), so its export table is the same thirteen names.
install(TARGETS ugv_plant EXPORT ugv_plant_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/ugv_plant.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
