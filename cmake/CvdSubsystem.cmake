# cvd_refresh_autogen(target sources)
# AUTOMOC on Ninja does not notice files that a CONFIGURE_DEPENDS glob newly
# picked up (a merged Q_OBJECT header stays without its moc, and linking fails
# on its vtable): when the list changed since the last configure, drop the
# autogen stamp so the next build reruns moc for the target.
function(cvd_refresh_autogen target)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}_sources.txt)
  if(EXISTS ${list_file})
    file(READ ${list_file} previous)
    if(NOT previous STREQUAL "${ARGN}")
      file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
    endif()
  endif()
  file(WRITE ${list_file} "${ARGN}")
endfunction()

# cvd_floor_includes(name out)
# The include folder of floor `name` in the build tree: links to src/<floor> for
# that floor and every floor below it in CVD_FLOORS, so "floor/file.h" of a
# higher floor is not found from there.
function(cvd_floor_includes name out)
  list(FIND CVD_FLOORS ${name} top)
  if(top LESS 0)
    message(FATAL_ERROR "${name} is not one of the floors: ${CVD_FLOORS}")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/floors/${name})
  file(MAKE_DIRECTORY ${dir})
  foreach(index RANGE ${top})
    list(GET CVD_FLOORS ${index} floor)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${floor} ${dir}/${floor} SYMBOLIC)
  endforeach()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# cvd_add_subsystem(name deps...)
# Builds src/<name>/*.cpp (except main.cpp) into the library cvd_<name>. A folder
# without sources yet becomes an interface library so that dependants still link.
# Resources: src/<name>/*.qrc are compiled in as well.
function(cvd_add_subsystem name)
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h ${dir}/*.qrc)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(cpp ${sources})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  cvd_floor_includes(${name} includes)
  # The floor's include folder is its own (PRIVATE): a dependant builds with
  # its floor's folder, the test kit with the whole of src/.
  if(cpp)
    add_library(cvd_${name} STATIC ${sources})
    cvd_refresh_autogen(cvd_${name} ${sources})
    target_include_directories(cvd_${name} PRIVATE ${includes})
    target_link_libraries(cvd_${name} PUBLIC ${ARGN} Threads::Threads cvd_flags)
    # A precompiled header pays for itself from about eight sources on.
    list(LENGTH cpp count)
    if(count GREATER_EQUAL 8)
      target_precompile_headers(cvd_${name} PRIVATE ${CVD_PCH_COMMON} ${CVD_PCH_${name}})
    endif()
  else()
    add_library(cvd_${name} INTERFACE)
    target_link_libraries(cvd_${name} INTERFACE ${ARGN} Threads::Threads cvd_flags)
  endif()
endfunction()

# cvd_moc_list_without_pch(target)
# A program whose Q_OBJECT classes sit in its one source file gets them moc'd
# into that file's own .moc: the generated moc list stays empty, and compiling
# it with the reused precompiled header would only load that header.
function(cvd_moc_list_without_pch target)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
