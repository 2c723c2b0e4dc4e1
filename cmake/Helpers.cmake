# Warnings and sanitizers for every target of the tree.
set(NV_WARNINGS -Wall -Wextra)
if(NV_WERROR)
  list(APPEND NV_WARNINGS -Werror)
endif()
add_compile_options(${NV_WARNINGS})

# GCC 12 reports false "restrict" overlaps and "maybe uninitialized" members inside
# std::string and std::variant wherever it inlines them deeply, as it does at -O3 and
# under the sanitizers (GCC bugs 105329, 105562); they say nothing about our code, which
# clang's -Wuninitialized checks in the sanitizer tree.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-restrict -Wno-maybe-uninitialized)
endif()

if(NV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT NV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NV_SANITIZE must be '', 'address' or 'thread'")
endif()

# nv_library(<name> SOURCES ... [PUBLIC ...] [PRIVATE ...])
# A library of one package folder; headers are included by their path from the top.
# PUBLIC: what the package's own headers include (its users need it too); PRIVATE:
# what only its sources use.
function(nv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE;DEPS" ${ARGN})
  if(ARG_DEPS)
    message(FATAL_ERROR "nv_library(${name}): say PUBLIC or PRIVATE instead of DEPS")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} Threads::Threads PRIVATE ${ARG_PRIVATE})
endfunction()

# nv_test_support(<name> HEADERS ... [SOURCES ...] [DEPS ...])
# A package's test-only helpers: its *_for_test.h files (with any sources they need),
# named <package>_for_test. Only tests and benchmarks link it.
function(nv_test_support name)
  cmake_parse_arguments(ARG "" "" "HEADERS;SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_sources(${name} ${scope} FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR}
    FILES ${ARG_HEADERS})
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${ARG_DEPS})
endfunction()

# nv_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TSAN])
# A GoogleTest binary registered with ctest. Labels: "integration" for a binary that runs
# the cluster emulator (any part of it); every other binary is "unit", the quick lane
# (`ctest -L unit`). TSAN marks a threaded module: the ThreadSanitizer build runs only the
# tests labelled "tsan".
function(nv_test name)
  cmake_parse_arguments(ARG "TSAN" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(labels ${ARG_LABELS})
  if(ARG_TSAN)
    list(APPEND labels tsan)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT "integration" IN_LIST labels)
    list(APPEND labels unit)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}")
endfunction()

# Fuzzing: configure a separate tree with clang, e.g.
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DNV_BUILD_FUZZ=ON -DNV_BUILD_BENCH=OFF
# Every library is then instrumented for libFuzzer and ASan.
if(NV_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# nv_fuzz(<name> SOURCES ... [DEPS ...]): a libFuzzer target of fuzz/, which the tree adds only
# with NV_BUILD_FUZZ.
function(nv_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# nv_bench(<name> SOURCES ... [DEPS ...]): a benchmark program of bench/ (added only with
# NV_BUILD_BENCH), built into <build>/bench; never run by ctest.
function(nv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
