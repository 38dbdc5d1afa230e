# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which
# std::thread and std::mutex need). The libraries that Debian does not package for Windows come
# from the prefix that scripts/mingw-deps.sh builds: pass it as VARDUNE_MINGW_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(VARDUNE_MINGW_PREFIX "" CACHE PATH "Prefix of the Windows builds of OpenSSL, libcurl, libyaml, ncursesw and qrcodegen")
# try_compile projects see only the variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARDUNE_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VARDUNE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${VARDUNE_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained executable: no compiler or thread runtime DLLs to ship next to it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Sources that instantiate much of Asio or Beast pass the object format's section limit.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
# Unoptimised objects are too big to link in reasonable time; debugging still works at -Og.
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
# The default build of scripts/windows.sh: -O1 with line tables compiles much faster than -O2
# with full debug information, and the program's hot paths wait on sockets anyway.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT "-O1 -g1 -DNDEBUG")

# Tests and helper programs run under wine.
find_program(VARDUNE_WINE NAMES wine wine64)
if(VARDUNE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARDUNE_WINE})
endif()
