# The libraries of the 64-bit Windows build, under the target names that the Linux build gets
# from find_package and pkg-config. Compiled libraries come from the prefix of
# scripts/mingw-deps.sh; the header-only ones (Boost, nlohmann-json, CLI11) are Debian's own
# headers, reached through a folder that holds only them so that no Linux system header is
# ever found by the cross compiler.
if(NOT VARDUNE_MINGW_PREFIX OR NOT EXISTS "${VARDUNE_MINGW_PREFIX}/lib/libssl.a")
  message(FATAL_ERROR "Set VARDUNE_MINGW_PREFIX to the prefix printed by scripts/mingw-deps.sh")
endif()
set(prefix "${VARDUNE_MINGW_PREFIX}")

find_package(Threads REQUIRED)

set(VARDUNE_DEBIAN_HEADERS "${PROJECT_BINARY_DIR}/debian-headers")
file(MAKE_DIRECTORY "${VARDUNE_DEBIAN_HEADERS}")
foreach(dir boost nlohmann CLI stb)
  if(NOT EXISTS "${VARDUNE_DEBIAN_HEADERS}/${dir}")
    file(CREATE_LINK "/usr/include/${dir}" "${VARDUNE_DEBIAN_HEADERS}/${dir}" SYMBOLIC)
  endif()
endforeach()

function(vardune_prefix_library target file)
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${prefix}/lib/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include")
  target_link_libraries(${target} INTERFACE ${ARGN})
endfunction()

vardune_prefix_library(OpenSSL::Crypto libcrypto.a ws2_32 crypt32 bcrypt user32 advapi32)
vardune_prefix_library(OpenSSL::SSL libssl.a OpenSSL::Crypto)
vardune_prefix_library(CURL::libcurl libcurl.a OpenSSL::SSL ws2_32 crypt32 bcrypt iphlpapi)
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
vardune_prefix_library(PkgConfig::YAML libyaml.a)
target_compile_definitions(PkgConfig::YAML INTERFACE YAML_DECLARE_STATIC)
vardune_prefix_library(PkgConfig::NCURSESW libncursesw.a)
target_compile_definitions(PkgConfig::NCURSESW INTERFACE NCURSES_STATIC NCURSES_WIDECHAR=1)
vardune_prefix_library(PkgConfig::QRCODEGEN libqrcodegencpp.a)

add_library(vardune_debian_headers INTERFACE)
target_include_directories(vardune_debian_headers SYSTEM INTERFACE "${VARDUNE_DEBIAN_HEADERS}")
add_library(nlohmann_json::nlohmann_json ALIAS vardune_debian_headers)
# Boost.URL is compiled from its sources in one file of ours (src/base/url_impl_windows.cc).
add_library(Boost::url ALIAS vardune_debian_headers)

# The desktop window's toolkit. stb is headers only (Debian's own).
if(EXISTS "${prefix}/lib/libglfw3.a")
  vardune_prefix_library(glfw libglfw3.a gdi32)
  add_library(OpenGL::GL INTERFACE IMPORTED)
  target_link_libraries(OpenGL::GL INTERFACE opengl32)
  vardune_prefix_library(PkgConfig::IMGUI libimgui.a glfw OpenGL::GL imm32)
  target_include_directories(PkgConfig::IMGUI INTERFACE "${prefix}/include/imgui")
  add_library(stb INTERFACE)
  target_include_directories(stb SYSTEM INTERFACE "${VARDUNE_DEBIAN_HEADERS}/stb")
elseif(VARDUNE_GUI)
  message(FATAL_ERROR "The prefix ${prefix} has no GLFW: run scripts/mingw-deps.sh again")
endif()

# What the platform sources call.
set(VARDUNE_PLATFORM_LIBRARIES ws2_32 mswsock shell32 ole32 uuid user32 gdi32 advapi32 iphlpapi)

set(VARDUNE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")

# Registers the GoogleTest binary TARGET with ctest as one test per suite (see
# cmake/wine_suites.cmake): under wine each process pays seconds of start-up, which per test
# would be most of the run. The list is made at test time, like gtest_discover_tests' PRE_TEST.
function(vardune_add_wine_suites target base_timeout per_test_timeout)
  set(ctest_file "${PROJECT_BINARY_DIR}/${target}_suites.cmake")
  set(script "${PROJECT_SOURCE_DIR}/cmake/wine_suites.cmake")
  set(launcher "${PROJECT_SOURCE_DIR}/cmake/wine_suite.sh")
  set(exe "$<TARGET_FILE:${target}>")
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/${target}_suites_include.cmake" CONTENT
"if(EXISTS [==[${exe}]==])
  if(NOT EXISTS [==[${ctest_file}]==] OR
     NOT [==[${ctest_file}]==] IS_NEWER_THAN [==[${exe}]==] OR
     NOT [==[${ctest_file}]==] IS_NEWER_THAN [==[${script}]==] OR
     NOT [==[${ctest_file}]==] IS_NEWER_THAN [==[${launcher}]==])
    set(EXECUTOR [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])
    set(EXECUTABLE [==[${exe}]==])
    set(LAUNCHER [==[${launcher}]==])
    set(WORKING_DIR [==[${PROJECT_BINARY_DIR}]==])
    set(CTEST_FILE [==[${ctest_file}]==])
    set(BASE_TIMEOUT ${base_timeout})
    set(PER_TEST_TIMEOUT ${per_test_timeout})
    include([==[${script}]==])
  endif()
  include([==[${ctest_file}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${PROJECT_BINARY_DIR}/${target}_suites_include.cmake")
endfunction()
