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
  # A package's sources compile together in batches: they share most of their headers, and each
  # translation unit would parse them and instantiate (and instrument) the same templates again.
  # In a batch, the unnamed namespaces of its sources are one: two sources that define the same
  # file-local name fail with "redefinition of ...". Share the helper or constant in the package's
  # header when it is the same code; rename it when it only shares the name. Do not keep the
  # source out of its batch (SKIP_UNITY_BUILD_INCLUSION): that hides a copy or a confusing name.
  # A class of external linkage (a pimpl's Impl) whose member type is file-local warns with
  # -Wsubobject-linkage in a batch: take that type out of the unnamed namespace.
  if(VIGIL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# vigil_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [SLOW] [TIMEOUT s]): a GoogleTest binary
# whose cases are listed for ctest at test time (no run during the build).
#
# Every case is labelled by where the test lives: `e2e` below tests/ (programs, sockets, real
# servers), `unit` elsewhere. SLOW marks a binary whose cases take long (a whole rule set, a real
# browser): they are labelled `slow` instead of `unit`, so that `ctest -L unit` stays a quick loop
# (`ctest -L slow` and `ctest -L e2e` run the rest). LABELS adds labels of the test's own
# (nginx, kernel, ...). Each case is a ctest test of its own (ctest -R Case); with
# VIGIL_TEST_PER_CASE off a unit-test binary is one test that runs all its cases in one process
# (CI), while the end-to-end cases stay separate.
function(vigil_test target)
  if(NOT VIGIL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "SLOW" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  # The tests' own code does little work: unoptimised, its large functions of assertion macros
  # compile far faster, while the code under test keeps the build's level. In every build type:
  # optimised, GCC 12 also warns falsely (-Wrestrict, -Warray-bounds, -Wmaybe-uninitialized) in
  # the string and vector code it inlines into them.
  target_compile_options(${target} PRIVATE -O0)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  vigil_test_labels(labels ${A_SLOW} ${A_LABELS})
  vigil_test_kind(kind)
  if(NOT VIGIL_TEST_PER_CASE AND kind STREQUAL "unit")
    # One ctest test runs the whole binary: every case in its own process costs a sanitizer
    # start-up and exit each, several times the cases' own work for most unit tests.
    add_test(NAME ${target} COMMAND ${target} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${target} PROPERTIES
      TIMEOUT 900 LABELS "${labels}" ENVIRONMENT "VIGIL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  else()
    # Listing the cases runs the binary; a loaded machine (sanitizer start-up and exit
    # included) can take far longer than the default 5 s for it.
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      PROPERTIES TIMEOUT ${A_TIMEOUT}
        ENVIRONMENT "VIGIL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    # Labels are set by a script of their own after discovery: the discovery flattens a list of
    # several labels into separate arguments, which swallowed the properties that followed.
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    file(WRITE "${labels_script}"
      "foreach(t IN LISTS ${target}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
  # Where built programs are, for tests that run them.
  target_compile_definitions(${target} PRIVATE VIGIL_BINARY_DIR_PATH="${PROJECT_BINARY_DIR}")
endfunction()

# vigil_test_labels(<out> <slow> [labels...]): the labels of a test defined in the current
# directory, as vigil_test gives them; for tests added with add_test:
#   vigil_test_labels(labels TRUE crs)
#   set_tests_properties(crs_regression PROPERTIES LABELS "${labels}")
function(vigil_test_labels out slow)
  vigil_test_kind(kind)
  if(kind STREQUAL "e2e")
    set(labels e2e)
  elseif(slow)
    set(labels "")
  else()
    set(labels unit)
  endif()
  if(slow)
    list(APPEND labels slow)
  endif()
  list(APPEND labels ${ARGN})
  set(${out} "${labels}" PARENT_SCOPE)
endfunction()

# vigil_test_kind(<out>): e2e for a test defined below tests/, unit elsewhere.
function(vigil_test_kind out)
  file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(where MATCHES "^tests(/|$)")
    set(${out} e2e PARENT_SCOPE)
  else()
    set(${out} unit PARENT_SCOPE)
  endif()
endfunction()
