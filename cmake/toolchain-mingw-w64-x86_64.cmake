# Cross build for 64-bit Windows with Debian's MinGW-w64 compiler
# (g++-mingw-w64-x86-64): ugv_plant.dll, the Windows record player and
# ugv-run.exe.
#
#   cmake --workflow --preset windows      ->  build-windows/bin/ugv_plant.dll
#
# The model keeps the floating-point flags of the Linux build (UGV_FP_FLAGS in
# the top-level CMakeLists.txt); x86-64 code uses SSE2 arithmetic on both
# targets, so only the C runtime's mathematical functions can differ.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(UGV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${UGV_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${UGV_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${UGV_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${UGV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC, C++ and thread runtimes are linked into every binary, so that the
# DLL and the player import nothing but system DLLs (KERNEL32.dll and the C
# runtime that ships with Windows).
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
