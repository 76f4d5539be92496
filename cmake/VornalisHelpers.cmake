# Shared target conventions for the component folders.

# NOTE: libstdc++ 12's std::stable_sort calls std::get_temporary_buffer, which
# C++23 deprecates; clang reports that inside the library's own header at every
# stable_sort, so with clang the deprecation warning is off.
# NOTE: GCC 12 at -O2 and above warns that members of a std::optional,
# std::expected or std::variant alternative may be used uninitialized where
# the wrapper holding a std::vector or std::string is copied, moved or
# destroyed (sigma_points.cpp's copy of an optional ThrustRecord into each
# sample, radar_observables.cpp's `std::unexpected(std::move(o.error()))`):
# after inlining it follows the copy into states the wrapper's flag or index
# rules out. Those seven reports were all of that kind, so GCC 12 builds go
# without the warning; other GCC versions keep it, and clang's own
# uninitialized-use warnings stay on in the sanitizer build.
set(VORNALIS_GCC12 $<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_GREATER_EQUAL:$<CXX_COMPILER_VERSION>,12>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>)
set(VORNALIS_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>
  $<${VORNALIS_GCC12}:-Wno-maybe-uninitialized>)

# NOTE: unity builds compile the sources of a target in batches, each batch one
# translation unit. Most of a unit's compile time is parsing the same standard,
# fmt and gtest headers, so a cold build (CI's) costs far less processor time;
# an edit recompiles its whole batch, hence the option. A file whose internal
# names clash with a neighbour's is left out with SKIP_UNITY_BUILD_INCLUSION.
option(VORNALIS_UNITY_BUILD "Compile the sources of each library and test program in batches" OFF)
set(VORNALIS_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")

# vornalis_unity_build(<targets>...)
function(vornalis_unity_build)
  if(VORNALIS_UNITY_BUILD)
    set_target_properties(${ARGN} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${VORNALIS_UNITY_BATCH_SIZE})
    # GCC warns of a type with a member from an anonymous namespace unless the
    # type is in the main file; in a batch no source is the main file.
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endforeach()
  endif()
endfunction()

# vornalis_add_component(<name> [DEPS <targets>...])
# A component is one folder: include/ is its public interface, every .cpp under
# src/ goes into a static library with position-independent code. A folder with
# no sources yet becomes an interface library so that its dependants still link.
function(vornalis_add_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name}
      PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
      PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_options(${name} PRIVATE ${VORNALIS_WARNINGS})
    vornalis_unity_build(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(vornalis::${name} ALIAS ${name})
endfunction()

# NOTE: test programs and probes are compiled at -O1 in optimised builds. Their
# own code is assertions and fixtures; the numerics they check are the
# component libraries', compiled with the build's flags. -O1 halves the compile
# time of a test file against -O3 and changes no result: floating-point
# contraction is off (-ffp-contract=off, for every target) and no reassociation
# is enabled at any level.
set(VORNALIS_TEST_OPTIMISATION $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)

# vornalis_add_tests(<component>)
# Every tests/*_test.cpp of the folder goes into one GoogleTest executable,
# registered test by test with CTest. Programs in tests/probes/*.cpp are built
# one executable each: the Python cross-checks drive them.
function(vornalis_add_tests component)
  if(NOT VORNALIS_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  if(tests)
    set(exe ${component}_tests)
    add_executable(${exe} ${tests})
    target_link_libraries(${exe} PRIVATE ${component} GTest::gtest GTest::gtest_main)
    target_compile_options(${exe} PRIVATE ${VORNALIS_WARNINGS} ${VORNALIS_TEST_OPTIMISATION})
    target_include_directories(${exe} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    vornalis_unity_build(${exe})
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${component})
  endif()
  if(NOT VORNALIS_BUILD_PROBES)
    return()
  endif()
  file(GLOB probes CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/probes/*.cpp")
  foreach(probe IN LISTS probes)
    get_filename_component(probe_name "${probe}" NAME_WE)
    add_executable(${probe_name} "${probe}")
    target_link_libraries(${probe_name} PRIVATE ${component})
    target_compile_options(${probe_name} PRIVATE ${VORNALIS_TEST_OPTIMISATION})
    target_include_directories(${probe_name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    # Probes land in one folder so the Python tests find them by name.
    set_target_properties(${probe_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/probes")
  endforeach()
endfunction()
