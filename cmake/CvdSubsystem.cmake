# cvd_track_globbed_sources(target sources...)
# With Ninja, AUTOMOC re-runs only when a file it parsed before or a CMake list
# file changes. A header that CONFIGURE_DEPENDS globbing adds later is neither,
# so its moc code would be missing until the *_autogen folder is deleted. The
# source list is written to a file that is read as a list file: it changes
# exactly when the glob does, and AUTOMOC then runs again.
function(cvd_track_globbed_sources target)
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.cmake)
  list(SORT ARGN)
  list(JOIN ARGN "\n# " text)
  file(CONFIGURE OUTPUT ${listing} CONTENT "# ${text}\n" @ONLY)
  include(${listing})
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
    target_include_directories(cvd_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(cvd_${name} PUBLIC ${ARGN} Threads::Threads)
    cvd_track_globbed_sources(cvd_${name} ${sources})
  else()
    add_library(cvd_${name} INTERFACE)
    target_include_directories(cvd_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(cvd_${name} INTERFACE ${ARGN} Threads::Threads)
  endif()
endfunction()
