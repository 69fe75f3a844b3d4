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
  if(cpp)
    add_library(cvd_${name} STATIC ${sources})
    cvd_refresh_autogen(cvd_${name} ${sources})
    target_include_directories(cvd_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(cvd_${name} PUBLIC ${ARGN} Threads::Threads)
  else()
    add_library(cvd_${name} INTERFACE)
    target_include_directories(cvd_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(cvd_${name} INTERFACE ${ARGN} Threads::Threads)
  endif()
endfunction()
