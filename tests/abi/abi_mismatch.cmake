# Each companion's entry points are declared once, in include/quorvex/abi/: a definition that
# matches its prototype compiles, one that differs in a parameter or the result does not.
# Run as: cmake -DCXX=<compiler> -DINCLUDE_DIR=<include> -DWORK_DIR=<scratch> -P abi_mismatch.cmake
cmake_minimum_required(VERSION 3.20)

# header | entry point as a companion defines it (the body is added) | whether it must compile
set(cases
    "svtif.h|uint32_t SVT_Lock(uint64_t, uint32_t)|yes"
    "svtif.h|uint32_t SVT_Lock(uint64_t, uint64_t)|no"
    "svtif.h|uint32_t SVT_RegisterCallback(uint32_t, uint64_t, SvtServiceCallback, void*)|yes"
    "svtif.h|uint32_t SVT_RegisterCallback(uint32_t, uint64_t, void*, void*)|no"
    "svtif.h|uint32_t SVT_Send(uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, const void*, uint32_t*)|yes"
    "svtif.h|uint32_t SVT_Send(uint64_t, uint32_t, uint32_t, uint32_t, uint64_t, const void*, uint32_t*)|no"
    "portsetup.h|uint32_t SVT_GetPortConfigNumber(const char16_t*, const char16_t*, uint32_t, uint32_t*)|yes"
    "portsetup.h|uint32_t SVT_GetPortConfigNumber(const char16_t*, const char16_t*, uint32_t, uint64_t*)|no"
    "portsetup.h|uint32_t SVT_SetCustomValueBinary(const char16_t*, const char16_t*, const char16_t*, uint32_t, const void*)|yes"
    "portsetup.h|uint32_t SVT_SetCustomValueBinary(const char16_t*, const char16_t*, const char16_t*, uint64_t, const void*)|no"
    "tracesink.h|int32_t TSLog_Log(const char16_t*, const char16_t*)|yes"
    "tracesink.h|uint32_t TSLog_Log(const char16_t*, const char16_t*)|no"
    "tracesink.h|int32_t TSLog_LogData(const char16_t*, const void*, uint32_t)|yes"
    "tracesink.h|int32_t TSLog_LogData(const char16_t*, const void*, uint64_t)|no")

file(MAKE_DIRECTORY ${WORK_DIR})
set(failures 0)
set(index 0)
foreach(case ${cases})
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 header)
    list(GET fields 1 definition)
    list(GET fields 2 expected)
    math(EXPR index "${index} + 1")
    set(file ${WORK_DIR}/case_${index}.cpp)
    file(WRITE ${file} "#include \"quorvex/abi/${header}\"\nextern \"C\" __attribute__((visibility(\"default\"))) ${definition} { return 0; }\n")
    execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${INCLUDE_DIR} ${file}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(expected STREQUAL "yes" AND NOT result EQUAL 0)
        message(SEND_ERROR "${header}: a matching definition does not compile: ${definition}\n${output}")
        math(EXPR failures "${failures} + 1")
    elseif(expected STREQUAL "no" AND result EQUAL 0)
        message(SEND_ERROR "${header}: a differing definition compiles: ${definition}")
        math(EXPR failures "${failures} + 1")
    elseif(expected STREQUAL "no" AND NOT output MATCHES "conflicting declaration")
        message(SEND_ERROR "${header}: fails for another reason than the mismatch: ${definition}\n${output}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "companion interfaces: ${failures} of ${index} cases wrong")
endif()
message(STATUS "companion interfaces: ${index} cases as expected")
