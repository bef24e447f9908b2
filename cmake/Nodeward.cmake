# Adds the folders under DIR, in name order: a folder with a CMakeLists.txt
# is added as it is; a folder without one is a group whose folders are added
# the same way. New components and groups are picked up without touching a
# build file.
function(nw_add_subdirectories dir)
  if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir})
    return()
  endif()
  file(GLOB children RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  # Installed packages and fuzz seeds hold no build files of ours.
  list(REMOVE_ITEM children node_modules corpus results)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir}/${child} ${CMAKE_BINARY_DIR}/${dir}/${child})
    elseif(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/${child})
      nw_add_subdirectories(${dir}/${child})
    endif()
  endforeach()
endfunction()

# nw_heavy(TARGET ...): the targets' units take several gigabytes each to
# compile; they go to the job pool "heavy" (CMakeLists.txt), and joined
# (NW_UNITY) four at a time, so that no joined file takes more than one heavy
# job's memory.
# With GCC their compiler also collects its garbage sooner: about a third
# less peak memory (2.2 GB to 1.6 GB for the largest) for a sixth more time.
function(nw_heavy)
  foreach(t IN LISTS ARGN)
    set_target_properties(${t} PROPERTIES JOB_POOL_COMPILE heavy UNITY_BUILD_BATCH_SIZE 4)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${t} PRIVATE --param=ggc-min-expand=10 --param=ggc-min-heapsize=65536)
    endif()
  endforeach()
endfunction()

# nw_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [HEAVY])
# HEAVY: its sources, joined (NW_UNITY), take gigabytes to compile (nw_heavy).
# A generic library under lib/: target nw_<NAME>, alias nw::<NAME>, headers
# included as "<library>/<file>.hpp" from lib/. It knows nothing of devices,
# sites or the cloud, so it may depend on other libraries and on third-party
# targets, never on a component (checked when the build is configured; the
# include lines are checked by scripts/check-layering).
function(nw_library name)
  _nw_target(${name} LIBRARY ${ARGN})
endfunction()

# nw_component(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [HEAVY])
# A component of the site under src/<group>/: target nw_<NAME>, alias
# nw::<NAME>, headers included as "<group>/<component>/<file>.hpp" from src/.
function(nw_component name)
  _nw_target(${name} COMPONENT ${ARGN})
endfunction()

function(_nw_target name kind)
  cmake_parse_arguments(C "HEAVY" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(kind STREQUAL "LIBRARY")
    set(roots ${CMAKE_SOURCE_DIR}/lib ${CMAKE_BINARY_DIR}/lib)
  else()
    set(roots ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  endif()
  set_property(GLOBAL APPEND PROPERTY NW_${kind}_TARGETS nw_${name})
  if(C_SOURCES)
    add_library(nw_${name} STATIC ${C_SOURCES})
    target_include_directories(nw_${name} PUBLIC ${roots})
    target_link_libraries(nw_${name} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
    if(NW_FUZZ)
      # The fuzzers see into the code they drive by its coverage.
      target_compile_options(nw_${name} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    if(NW_UNITY)
      # File-local names must then differ between a component's files.
      set_target_properties(nw_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
    if(C_HEAVY AND NW_UNITY)
      # Its sources are heavy once joined.
      nw_heavy(nw_${name})
    endif()
  else()
    add_library(nw_${name} INTERFACE)
    target_include_directories(nw_${name} INTERFACE ${roots})
    target_link_libraries(nw_${name} INTERFACE ${C_DEPS})
  endif()
  add_library(nw::${name} ALIAS nw_${name})
  if(kind STREQUAL "LIBRARY")
    # Checked by nw_check_library_deps once every target exists.
    set_property(TARGET nw_${name} PROPERTY NW_DEPS ${C_DEPS} ${C_PRIVATE_DEPS})
  endif()
endfunction()

# Fails the configuration when a library depends on a component: a library
# sees only lib/, and a component's headers reaching it through a dependency
# would break that rule unnoticed. Called once every folder was added.
function(nw_check_library_deps)
  get_property(libraries GLOBAL PROPERTY NW_LIBRARY_TARGETS)
  get_property(components GLOBAL PROPERTY NW_COMPONENT_TARGETS)
  foreach(lib IN LISTS libraries)
    get_target_property(deps ${lib} NW_DEPS)
    foreach(dep IN LISTS deps)
      string(REGEX REPLACE "^nw::" "nw_" dep "${dep}")
      if(dep IN_LIST components)
        message(FATAL_ERROR "library ${lib} (lib/) depends on the component ${dep}: a library may depend on libraries only")
      endif()
    endforeach()
  endforeach()
endfunction()

# nw_test_in_shard(OUT): whether the next test, or group of tests declared
# together, belongs to this configuration's part of the tests (NW_TEST_SHARD).
# Tests are dealt to the parts in the order they are declared, so the large
# binaries of one folder spread over the parts.
function(nw_test_in_shard out)
  if(NOT NW_TEST_SHARD)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  get_property(index GLOBAL PROPERTY NW_TEST_INDEX)
  if(NOT index)
    set(index 0)
  endif()
  math(EXPR next "${index} + 1")
  set_property(GLOBAL PROPERTY NW_TEST_INDEX ${next})
  string(REPLACE "/" ";" shard "${NW_TEST_SHARD}")
  list(GET shard 0 k)
  list(GET shard 1 n)
  math(EXPR part "${index} % ${n} + 1")
  if(part EQUAL k)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# nw_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ARGS ...]
#         [ENVIRONMENT VAR=value ...] [RUN_SERIAL] [HEAVY])
# One GoogleTest executable, registered with ctest as one test. Label "unit"
# unless told otherwise. Test binaries go to <build>/tests.
function(nw_test name)
  cmake_parse_arguments(T "RUN_SERIAL;HEAVY" "TIMEOUT" "SOURCES;LIBS;LABELS;ARGS;ENVIRONMENT" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/lib)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(T_HEAVY)
    nw_heavy(${name})
  endif()
  if(NW_UNITY)
    # Most of a test file's compile time goes to the same headers (GoogleTest,
    # Asio, JSON): joined, a test's files read them once. File-local names
    # must then differ between a test's files, as between a component's.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  endif()
  target_compile_definitions(${name} PRIVATE
    NW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" NW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The code under test is optimised as it ships; the tests' own code (cases,
  # fixtures, matchers) gains nothing from it and is a third of an optimised
  # build's compile time. -Og compiles it in about a third less and keeps it
  # easy to step through.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  nw_test_in_shard(mine)
  if(NOT mine)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  if(NW_TSAN AND NOT "unit" IN_LIST T_LABELS)
    # The race-detector build runs the unit tests only; compiling the
    # integration tests there would only cost time.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  # The firewall rules that the remote-access start keeps go to a file of
  # the test's own, not to the working folder that its runs share.
  set(env "NW_FIREWALL_FILE=${CMAKE_BINARY_DIR}/tests/${name}.firewall-rules.json" ${T_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  if(T_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# nw_fuzz(NAME SOURCES ... LIBS ...): a libFuzzer target, built only with
# NW_FUZZ, in <build>/fuzz; the target fuzz_targets builds them all.
function(nw_fuzz name)
  if(NOT NW_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# nw_prebuilt_simulator(NAME): with NW_SIMULATORS, the simulator NAME is the
# program of that name there (built by another build of the same checkout),
# copied to <build>/bin where the tests look for it, instead of compiled
# again: the sanitizers are for the nodeward, and the simulators are a large
# part of each build's compile time.
function(nw_prebuilt_simulator name)
  set(from ${NW_SIMULATORS}/${name})
  if(NOT EXISTS ${from})
    message(FATAL_ERROR "NW_SIMULATORS: there is no ${name} in ${NW_SIMULATORS}")
  endif()
  file(COPY ${from} DESTINATION ${CMAKE_BINARY_DIR}/bin)
  add_executable(${name} IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/bin/${name})
endfunction()
