# Tests of the desktop window: widget metrics on a toolkit context without a display, and the real
# program under a private X server (Xvfb) driven like a person would.
file(GLOB_RECURSE VARDUNE_GUI_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/desktop/*.cc)
add_executable(vardune_gui_tests ${VARDUNE_GUI_TEST_SOURCES})
target_link_libraries(vardune_gui_tests PRIVATE vardune_gui vardune_test_support
  GTest::gtest GTest::gtest_main GTest::gmock)
target_precompile_headers(vardune_gui_tests REUSE_FROM vardune_lib)
set_target_properties(vardune_gui_tests PROPERTIES UNITY_BUILD OFF)  # X11 headers: see gui.cmake
target_compile_definitions(vardune_gui_tests PRIVATE VARDUNE_BINARY="$<TARGET_FILE:vardune>")
add_dependencies(vardune_gui_tests vardune)
gtest_discover_tests(vardune_gui_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300)
