# Builds libllama and libggml from the pinned, pruned source as shared libraries,
# so the worker, the tests and test-only backend plugins share one ggml (one
# backend registry) in a process.
include(CheckCCompilerFlag)

set(BUILD_SHARED_LIBS ON)
foreach(opt LLAMA_BUILD_COMMON LLAMA_BUILD_TESTS LLAMA_BUILD_TOOLS LLAMA_BUILD_EXAMPLES
            LLAMA_BUILD_SERVER LLAMA_BUILD_APP LLAMA_OPENSSL LLAMA_BUILD_UI)
    set(${opt} OFF CACHE BOOL "" FORCE)
endforeach()
set(LLAMA_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
if (MW_SANITIZE STREQUAL "thread")
    # OpenMP's own pool is invisible to TSan and floods it with false reports.
    set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
endif()

set(_saved_c_flags "${CMAKE_C_FLAGS}")
set(_saved_cxx_flags "${CMAKE_CXX_FLAGS}")
if (MW_SANITIZE STREQUAL "address")
    # The dependency has undefined behaviour of its own (see
    # scripts/ubsan-dependency.supp). Its checks stay on but recoverable, so
    # that the suppression file can name them; with halt_on_error=1 any
    # report it does not name still stops the process. Our code keeps
    # -fno-sanitize-recover.
    string(APPEND CMAKE_C_FLAGS " -fsanitize-recover=undefined")
    string(APPEND CMAKE_CXX_FLAGS " -fsanitize-recover=undefined")
endif()

add_subdirectory(${LLAMA_SOURCE_DIR} llama EXCLUDE_FROM_ALL)

# ggml's AMX kernels (ggml-cpu/amx, reached through the CPU extra buffer
# types) are compiled only when __AMX_INT8__ and __AVX512VNNI__ are defined.
# GCC 12 miscompiles them (quantized models crash on their first batch decode
# on CPUs with AMX), so GCC builds keep them off: -mno-amx-* after ggml-cpu's
# own arch flags wins over -march=native and GGML_AMX_*. Clang builds them
# correctly, but clang 14 spells the macro __AMXINT8__; it is mapped to
# __AMX_INT8__ only when the compiler really targets AMX under ggml-cpu's arch
# flags, never for a CPU without it.
set(MW_AMX_KERNELS OFF)
if (CMAKE_C_COMPILER_ID STREQUAL "GNU")
    foreach(flag -mno-amx-tile -mno-amx-int8 -mno-amx-bf16)
        string(MAKE_C_IDENTIFIER "HAS${flag}" var)
        check_c_compiler_flag(${flag} ${var})
        if (${var})
            target_compile_options(ggml-cpu PRIVATE ${flag})
        endif()
    endforeach()
elseif (CMAKE_C_COMPILER_ID MATCHES "Clang")
    # the arch flags ggml-cpu adds on x86 that decide the two macros
    set(_arch "")
    if (GGML_NATIVE)
        list(APPEND _arch -march=native)
    endif()
    if (GGML_AVX512_VNNI)
        list(APPEND _arch -mavx512vnni)
    endif()
    if (GGML_AMX_INT8)
        list(APPEND _arch -mamx-int8)
    endif()
    separate_arguments(_flags UNIX_COMMAND "${CMAKE_C_FLAGS}")
    execute_process(COMMAND ${CMAKE_C_COMPILER} ${_flags} ${_arch} -dM -E -x c /dev/null
                    OUTPUT_VARIABLE _macros ERROR_QUIET)
    if (_macros MATCHES "#define __AMX_?INT8__ " AND _macros MATCHES "#define __AVX512VNNI__ ")
        set(MW_AMX_KERNELS ON)
        if (NOT _macros MATCHES "#define __AMX_INT8__ ")
            target_compile_definitions(ggml-cpu PRIVATE __AMX_INT8__)
        endif()
    endif()
endif()
message(STATUS "ggml AMX kernels: ${MW_AMX_KERNELS} (${CMAKE_C_COMPILER_ID} ${CMAKE_C_COMPILER_VERSION})")

set(CMAKE_C_FLAGS "${_saved_c_flags}")
set(CMAKE_CXX_FLAGS "${_saved_cxx_flags}")
set(BUILD_SHARED_LIBS OFF)

# nlohmann json 3.12 as shipped in the same release.
add_library(nlohmann_json_vendored INTERFACE)
target_include_directories(nlohmann_json_vendored SYSTEM INTERFACE ${LLAMA_SOURCE_DIR}/vendor)

# The release's extension header (memory breakdown, device and expert accessors).
add_library(llama_ext INTERFACE)
target_include_directories(llama_ext SYSTEM INTERFACE ${LLAMA_SOURCE_DIR}/src)
target_link_libraries(llama_ext INTERFACE llama)
