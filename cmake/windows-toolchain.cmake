# Cross build for 64-bit Windows with MinGW-w64 (Debian's posix-thread GCC).
# The libraries Debian has no MinGW build of come from scripts/windows-deps,
# whose cache folder this file asks for; the test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW}-windres)

# The folders of the built libraries (FFmpeg's, for the recorder, is one of
# its own); kept in the environment so the compiler checks' inner projects,
# which read this file again, find them without a call.
macro(orvane_windows_deps_folder variable option what)
  if(NOT DEFINED ENV{${variable}})
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps ${option}
                    OUTPUT_VARIABLE folder OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE folder_rc)
    if(NOT folder_rc EQUAL 0 OR NOT EXISTS ${folder}/complete)
      message(FATAL_ERROR "${what} not built yet: run scripts/windows-deps")
    endif()
    set(ENV{${variable}} ${folder})
  endif()
  set(${variable} $ENV{${variable}})
endmacro()
orvane_windows_deps_folder(ORVANE_WINDOWS_DEPS --path "The Windows libraries are")
orvane_windows_deps_folder(ORVANE_WINDOWS_FFMPEG --ffmpeg-path "FFmpeg for Windows is")

set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW} ${ORVANE_WINDOWS_DEPS}/prefix ${ORVANE_WINDOWS_FFMPEG}/prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Headers and libraries of the cache for modules that name a library plainly
# (re2); one static program with no MinGW DLLs beside it.
set(CMAKE_C_FLAGS_INIT "-isystem ${ORVANE_WINDOWS_DEPS}/prefix/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${ORVANE_WINDOWS_DEPS}/prefix/include")
# Standard streams and files in binary mode, as on Linux (MinGW's binmode.o):
# no "\n" becomes "\r\n" behind the program's back.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -L${ORVANE_WINDOWS_DEPS}/prefix/lib /usr/${ORVANE_MINGW}/lib/binmode.o")

# pkg-config reads only the cache's and MinGW's own .pc files, static flags.
set(ENV{PKG_CONFIG_LIBDIR} "${ORVANE_WINDOWS_DEPS}/prefix/lib/pkgconfig:${ORVANE_WINDOWS_FFMPEG}/prefix/lib/pkgconfig:/usr/${ORVANE_MINGW}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${ORVANE_WINDOWS_DEPS}/prefix)

# Test programs run under 64-bit Wine, in a Wine prefix of this build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
