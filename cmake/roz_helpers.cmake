# Sources of a folder, leaving out the other platform's halves:
# *_linux.cpp builds only on Linux, *_windows.cpp only on Windows.
function(roz_glob_sources out dir)
  file(GLOB _all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.S)
  set(_keep)
  foreach(f ${_all})
    get_filename_component(n ${f} NAME_WE)
    if(WIN32 AND n MATCHES "_linux$")
      continue()
    endif()
    if(NOT WIN32 AND n MATCHES "_windows$")
      continue()
    endif()
    list(APPEND _keep ${f})
  endforeach()
  set(${out} ${_keep} PARENT_SCOPE)
endfunction()

# One test program per folder of tests/: every *_test.cpp in it, with gtest.
function(roz_add_test_dir name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  set(_keep)
  foreach(f ${_srcs})
    get_filename_component(n ${f} NAME_WE)
    if(WIN32 AND n MATCHES "_linux_test$")
      continue()
    endif()
    if(NOT WIN32 AND n MATCHES "_windows_test$")
      continue()
    endif()
    list(APPEND _keep ${f})
  endforeach()
  add_executable(${name} ${_keep})
  target_link_libraries(${name} PRIVATE ${ARGN} roz_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Under Wine each process start costs seconds: run each test program
    # once, whole, instead of once per test case.
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${name})
  endif()
endfunction()

# One package of src/: a static library of the folder's sources whose headers
# are reachable as "<name>/<file>.h" only by targets that link it. The
# include root of each package is a folder of its own in the build tree that
# holds nothing but a link to src/<name>, so an #include of a package this one
# may not use fails to compile instead of quietly working.
#
#   roz_package(<name> [USES <package>...] [PRIVATE <package>...] [LIBS <library>...])
#
# USES names the packages whose headers this package's own headers include:
# they reach whoever includes ours. PRIVATE names the packages only its
# sources use: linked, but their headers stay out of every user's view. LIBS
# the outside libraries.
#
# Two properties tell what the boundary tests compile with: ROZ_VIEW, the
# include roots this package's sources see (its own, and the exports of
# every package it uses), and ROZ_EXPORT, the roots a user of the package
# sees through it (its own, and the exports of its USES).
function(roz_package name)
  cmake_parse_arguments(P "" "" "USES;PRIVATE;LIBS" ${ARGN})
  roz_glob_sources(_srcs ${name})
  add_library(roz_${name} STATIC ${_srcs})
  set(_root ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${_root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${name} ${_root}/${name} SYMBOLIC)
  target_include_directories(roz_${name} PUBLIC ${_root})
  set(_export ${_root})
  set(_view ${_root})
  foreach(_use ${P_USES})
    target_link_libraries(roz_${name} PUBLIC roz_${_use})
    get_target_property(_used roz_${_use} ROZ_EXPORT)
    list(APPEND _export ${_used})
    list(APPEND _view ${_used})
  endforeach()
  foreach(_use ${P_PRIVATE})
    target_link_libraries(roz_${name} PRIVATE roz_${_use})
    get_target_property(_used roz_${_use} ROZ_EXPORT)
    list(APPEND _view ${_used})
  endforeach()
  list(REMOVE_DUPLICATES _export)
  list(REMOVE_DUPLICATES _view)
  set_target_properties(roz_${name} PROPERTIES ROZ_VIEW "${_view}" ROZ_EXPORT "${_export}")
  if(P_LIBS)
    target_link_libraries(roz_${name} PUBLIC ${P_LIBS})
  endif()
endfunction()

# The Windows executable's resources (resources/windows/rozivoveru.rc.in):
# the icon at 16 to 64 pixels, made at build time from resources/icon.png by
# scripts/make-ico.py; the version information from ROZ_VERSION; the
# application manifest.
function(roz_windows_resources target)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(_res ${CMAKE_SOURCE_DIR}/resources)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/windows-resources)
  set(ROZ_WIN_ICO ${_out}/rozivoveru.ico)
  set(ROZ_WIN_MANIFEST ${_out}/rozivoveru.manifest)
  add_custom_command(OUTPUT ${ROZ_WIN_ICO}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/make-ico.py ${_res}/icon.png ${ROZ_WIN_ICO}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/make-ico.py ${_res}/icon.png
    COMMENT "Making rozivoveru.ico from resources/icon.png")
  # Windows wants four numbers; the leading numbers of ROZ_VERSION ("1.1.3",
  # "2.0.1-rc1"), the missing ones 0.
  string(REGEX MATCHALL "[0-9]+" _nums "${ROZ_VERSION}")
  set(_v)
  foreach(_i RANGE 3)
    list(LENGTH _nums _n)
    if(_i LESS _n)
      list(GET _nums ${_i} _x)
      math(EXPR _x "${_x} + 0")
    else()
      set(_x 0)
    endif()
    list(APPEND _v ${_x})
  endforeach()
  list(JOIN _v "," ROZ_WIN_VERSION_COMMAS)
  list(JOIN _v "." ROZ_WIN_VERSION_DOTS)
  # The installer (packaging/) shows the same icon and version.
  set_property(GLOBAL PROPERTY ROZ_WIN_ICO ${ROZ_WIN_ICO})
  set_property(GLOBAL PROPERTY ROZ_WIN_VERSION_DOTS ${ROZ_WIN_VERSION_DOTS})
  configure_file(${_res}/windows/rozivoveru.manifest.in ${ROZ_WIN_MANIFEST} @ONLY)
  configure_file(${_res}/windows/rozivoveru.rc.in ${_out}/rozivoveru.rc @ONLY)
  set_source_files_properties(${_out}/rozivoveru.rc PROPERTIES OBJECT_DEPENDS "${ROZ_WIN_ICO};${ROZ_WIN_MANIFEST}")
  target_sources(${target} PRIVATE ${_out}/rozivoveru.rc ${ROZ_WIN_ICO})
endfunction()
