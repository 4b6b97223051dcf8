# Shared build helpers: third-party imported targets, package discovery, library and test targets.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

# Optional third-party libraries, each an imported target vigil_dep::<name> when present.
# scripts/install-deps installs all of them; a package that needs one links vigil_dep::<name>.
function(vigil_pkg name module)
  pkg_check_modules(${name} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(${name}_FOUND)
    add_library(vigil_dep::${name} ALIAS PkgConfig::${name})
  endif()
endfunction()
vigil_pkg(re2 re2)
# Vectorscan, the multi-pattern scanner the rule engine prefilters with.
vigil_pkg(hs libhs)
vigil_pkg(yamlcpp yaml-cpp)
vigil_pkg(curl libcurl)
vigil_pkg(sqlite3 sqlite3)
vigil_pkg(openssl openssl)
vigil_pkg(mnl libmnl)
vigil_pkg(nftnl libnftnl)
vigil_pkg(utf8proc libutf8proc)
vigil_pkg(icuuc icu-uc)
vigil_pkg(icui18n icu-i18n)
vigil_pkg(libxml2 libxml-2.0)
vigil_pkg(microhttpd libmicrohttpd)
vigil_pkg(lmdb lmdb)
vigil_pkg(systemd libsystemd)
vigil_pkg(cares libcares)
vigil_pkg(uuid uuid)
vigil_pkg(protobufc libprotobuf-c)
vigil_pkg(protobuf protobuf)
vigil_pkg(httplib cpp-httplib)

# Adds every immediate or nested package directory (one with a CMakeLists.txt) below the given
# top-level folders. Nested packages (internal/dos_processor/captcha_defender) are found too,
# but a directory whose parent already has a CMakeLists.txt is left to that parent.
function(vigil_add_package_dirs)
  foreach(top IN LISTS ARGN)
    set(root ${CMAKE_CURRENT_SOURCE_DIR}/${top})
    if(NOT IS_DIRECTORY ${root})
      continue()
    endif()
    if(EXISTS ${root}/CMakeLists.txt)
      add_subdirectory(${top})
      continue()
    endif()
    file(GLOB_RECURSE lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
         ${root}/*/CMakeLists.txt)
    list(SORT lists)
    set(added "")
    foreach(l IN LISTS lists)
      get_filename_component(dir ${l} DIRECTORY)
      set(covered FALSE)
      foreach(a IN LISTS added)
        string(FIND "${dir}/" "${a}/" pos)
        if(pos EQUAL 0)
          set(covered TRUE)
        endif()
      endforeach()
      if(NOT covered)
        add_subdirectory(${dir})
        list(APPEND added ${dir})
      endif()
    endforeach()
  endforeach()
endfunction()

# vigil_library(<target> SOURCES ... [DEPS ...]): one static library per package, with the
# repository root on its include path so that headers are included as "internal/x/y.h".
function(vigil_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${target} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# vigil_test(<target> SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest binary whose cases are
# listed for ctest at test time (no run during the build).
function(vigil_test target)
  if(NOT VIGIL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES ${props}
      ENVIRONMENT "VIGIL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Labels are set by a script of their own after discovery: the discovery flattens a list of
  # several labels into separate arguments, which swallowed the properties that followed.
  if(A_LABELS)
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    file(WRITE "${labels_script}"
      "foreach(t IN LISTS ${target}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${A_LABELS}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
  # Where built programs are, for tests that run them.
  target_compile_definitions(${target} PRIVATE VIGIL_BINARY_DIR_PATH="${PROJECT_BINARY_DIR}")
endfunction()
