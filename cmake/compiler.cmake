# Prefers clang when the caller named no compiler: GCC 12 miscompiles ggml's
# AMX kernels (see llama-dependency.cmake), clang builds them correctly.
# Runs before project(), which fixes the compiler for the build directory.
if (NOT DEFINED ENV{CC} AND NOT DEFINED ENV{CXX}
    AND NOT CMAKE_C_COMPILER AND NOT CMAKE_CXX_COMPILER AND NOT CMAKE_TOOLCHAIN_FILE)
    find_program(MW_CLANG clang)
    find_program(MW_CLANGXX clang++)
    if (MW_CLANG AND MW_CLANGXX)
        set(CMAKE_C_COMPILER ${MW_CLANG})
        set(CMAKE_CXX_COMPILER ${MW_CLANGXX})
    endif()
endif()
