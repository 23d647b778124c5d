# Helpers shared by every target of the project.
#
# Sources are globbed so that adding a file needs no CMake edit. Files named
# *_beast.cpp hold Beast/Asio-SSL template code: they are left out of unity
# batches (each one is heavy on its own and would make a batch slow).
#
# Unity builds (KIV_UNITY, on by default) compile up to 8 .cpp files of a target
# as one translation unit. Test binaries too: most of a test file's compile time
# goes to the headers and templates it shares with its neighbours. So the
# anonymous namespaces, `static` functions, file-local `using` declarations and
# macros of those files meet. Naming rule: a helper local to a .cpp file has a
# name unique across its whole target. Put such helpers in a namespace named
# after the file (`namespace router_log_detail`, `namespace quoted_detail`), or
# give them the file's prefix (`account_put_text`); never a bare `log()`,
# `parse()` or `kTimeout` in an anonymous namespace. `#undef` a file-local macro
# at the end of the file, and keep `using namespace` inside functions. A clash
# depends on how files fall into batches, so adding one file can break the build
# of files it never includes.

function(kiv_apply_unity target)
  if(KIV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    get_target_property(srcs ${target} SOURCES)
    foreach(s IN LISTS srcs)
      if(s MATCHES "_beast\\.cpp$")
        set_source_files_properties(${s} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()

# kiv_library(NAME <target> SOURCE_DIRS <dir>... [EXCLUDE <regex on "/path/below/the/checkout">] [PUBLIC_INCLUDE <dir>...] [LIBS <lib>...])
function(kiv_library)
  cmake_parse_arguments(A "" "NAME;EXCLUDE" "SOURCE_DIRS;PUBLIC_INCLUDE;LIBS" ${ARGN})
  set(srcs "")
  foreach(d IN LISTS A_SOURCE_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${d}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  if(A_EXCLUDE)
    # The pattern is matched against the path below the checkout ("/tevrpc/src/..."),
    # never against the folders above it: a checkout under a folder named "src"
    # must build the same.
    set(kept "")
    foreach(f IN LISTS srcs)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
      if(NOT "/${rel}" MATCHES "${A_EXCLUDE}")
        list(APPEND kept ${f})
      endif()
    endforeach()
    set(srcs ${kept})
  endif()
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(srcs)
    add_library(${A_NAME} STATIC ${srcs})
    target_include_directories(${A_NAME} PUBLIC ${A_PUBLIC_INCLUDE})
    target_link_libraries(${A_NAME} PUBLIC ${A_LIBS})
    kiv_apply_unity(${A_NAME})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${A_PUBLIC_INCLUDE})
    target_link_libraries(${A_NAME} INTERFACE ${A_LIBS})
  endif()
endfunction()

# kiv_test(NAME <target> DIRS <dir>... LIBS <lib>... [SHARDS n] [FILTER f] [TIMEOUT s] [COST s])
# One GoogleTest binary from every *_test.cpp below DIRS, registered with ctest.
# FILTER is the binary's --gtest_filter. With SHARDS n the tests are n ctest
# entries <target>_1 to <target>_n, each running every n-th test (GoogleTest's
# own sharding), so that a long binary runs side by side on every core and each
# entry ends well within its time-out.
#
# COST is about how many seconds each entry takes: ctest starts the entries with
# the largest COST first. A fresh checkout has no record of past runs, and
# without one ctest starts entries in the order they are declared, so that a
# long one declared last runs alone at the end while the other cores idle. The
# figures are the seconds an entry took on 2 cores (the test build); only their
# order matters.
function(kiv_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT;SHARDS;FILTER;COST" "DIRS;LIBS" ${ARGN})
  set(srcs "")
  foreach(d IN LISTS A_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${d}/*_test.cpp)
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    message(FATAL_ERROR "kiv_test(${A_NAME}): no *_test.cpp below ${A_DIRS}")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  add_executable(${A_NAME} ${srcs})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  kiv_apply_unity(${A_NAME})
  set(args --gtest_color=no)
  if(A_FILTER)
    list(APPEND args "--gtest_filter=${A_FILTER}")
  endif()
  if(NOT A_SHARDS OR A_SHARDS LESS 2)
    add_test(NAME ${A_NAME} COMMAND ${A_NAME} ${args})
    set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${KIV_TEST_ENV}")
    if(A_COST)
      set_tests_properties(${A_NAME} PROPERTIES COST ${A_COST})
    endif()
    return()
  endif()
  math(EXPR last "${A_SHARDS} - 1")
  foreach(i RANGE ${last})
    math(EXPR n "${i} + 1")
    add_test(NAME ${A_NAME}_${n} COMMAND ${A_NAME} ${args})
    set_tests_properties(${A_NAME}_${n} PROPERTIES TIMEOUT ${A_TIMEOUT}
      ENVIRONMENT "${KIV_TEST_ENV};GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
    if(A_COST)
      set_tests_properties(${A_NAME}_${n} PROPERTIES COST ${A_COST})
    endif()
  endforeach()
endfunction()
