# Shared compile settings and the two helpers every component uses.
add_library(brevault_options INTERFACE)
target_compile_options(brevault_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_include_directories(brevault_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(BREVAULT_SANITIZE)
  target_compile_options(brevault_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(brevault_options INTERFACE -fsanitize=address,undefined)
endif()
option(BREVAULT_TSAN "Build everything with ThreadSanitizer (not with BREVAULT_SANITIZE)" OFF)
if(BREVAULT_TSAN)
  target_compile_options(brevault_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(brevault_options INTERFACE -fsanitize=thread)
endif()

# brevault_library(<name> SOURCES ... [DEPS ...])
function(brevault_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC brevault_options ${ARG_DEPS})
endfunction()

# brevault_tests(<name> SOURCES ... [DEPS ...]): one GoogleTest binary per component.
function(brevault_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE brevault_options ${ARG_DEPS} GTest::gtest GTest::gtest_main
                        GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "BREVAULT_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
