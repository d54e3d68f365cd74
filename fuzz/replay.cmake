# Each fuzz target's seed corpus replayed as an ordinary test, FuzzCorpus.NAME: the target's source
# compiled with the tree's compiler and linked with the library like the tests, with the driver of
# fuzz/replay.cpp for libFuzzer's main. Every build tree runs them, the sanitizer ones included;
# fuzz/run goes on from the same seeds with libFuzzer for a bounded time.

# The targets that split their input use clang's FuzzedDataProvider.h, a header of its own that
# g++ compiles too (clang's other headers, beside it, must not reach g++).
file(GLOB fuzzed_data_provider /usr/lib/llvm-*/lib/clang/*/include/fuzzer/FuzzedDataProvider.h)
if(NOT fuzzed_data_provider)
  message(FATAL_ERROR
    "the fuzz corpus tests need fuzzer/FuzzedDataProvider.h (apt-get install libclang-rt-16-dev)")
endif()
list(GET fuzzed_data_provider 0 fuzzed_data_provider)
configure_file(${fuzzed_data_provider} ${CMAKE_BINARY_DIR}/fuzz-include/fuzzer/FuzzedDataProvider.h
               COPYONLY)

# The driver is compiled once for all targets; all is compiled like the test code
# (tests/CMakeLists.txt).
add_library(tunnelsmith_fuzz_replay OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay.cpp)
target_link_libraries(tunnelsmith_fuzz_replay PRIVATE tunnelsmith_warnings tunnelsmith_sanitizers)
target_compile_options(tunnelsmith_fuzz_replay PRIVATE -O0 $<IF:$<CONFIG:Debug>,-g1,-g0>)

file(GLOB fuzz_target_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source IN LISTS fuzz_target_sources)
  get_filename_component(name ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${name})
  add_executable(${name}_replay ${source} $<TARGET_OBJECTS:tunnelsmith_fuzz_replay>)
  target_link_libraries(${name}_replay PRIVATE tunnelsmith_lib nlohmann_json::nlohmann_json)
  target_include_directories(${name}_replay SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/fuzz-include)
  target_compile_options(${name}_replay PRIVATE -O0 $<IF:$<CONFIG:Debug>,-g1,-g0>)
  set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME FuzzCorpus.${name} COMMAND ${name}_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
endforeach()
