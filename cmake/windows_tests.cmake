# Tests of the Windows build, run under wine. Included from the test section of CMakeLists.txt
# with VARDUNE_TEST_SOURCES holding the test sources.

# Test sources that need what wine cannot give: left out of the Windows test binary, and listed
# by ctest as skipped with the reason, so that nothing goes missing unseen.
set(not_under_wine
  "tests/main/dashboard_process_test.cc|drives the dashboard in tmux on a pseudo-terminal"
  "tests/main/connect_terminal_process_test.cc|runs connect with its streams on a pseudo-terminal"
)
set(VARDUNE_SKIPPED_UNDER_WINE "")
foreach(entry ${not_under_wine})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 file)
  list(GET parts 1 reason)
  list(REMOVE_ITEM VARDUNE_TEST_SOURCES "${PROJECT_SOURCE_DIR}/${file}")
  get_filename_component(name "${file}" NAME_WE)
  add_test(NAME "${name} (skipped under wine)"
    COMMAND ${CMAKE_COMMAND} -E echo "skipped under wine: ${file} ${reason}")
  set_tests_properties("${name} (skipped under wine)" PROPERTIES SKIP_REGULAR_EXPRESSION "skipped under wine")
endforeach()

# The tests of the Linux implementations of platform services have Windows counterparts or
# none; they are listed too, so that the Windows run shows every file it leaves out.
file(GLOB_RECURSE linux_only CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/*_linux_test.cc")
foreach(file ${linux_only})
  file(RELATIVE_PATH file "${PROJECT_SOURCE_DIR}" "${file}")
  get_filename_component(name "${file}" NAME_WE)
  add_test(NAME "${name} (skipped under wine)"
    COMMAND ${CMAKE_COMMAND} -E echo "skipped under wine: ${file} tests the Linux implementation")
  set_tests_properties("${name} (skipped under wine)" PROPERTIES SKIP_REGULAR_EXPRESSION "skipped under wine")
endforeach()

# vardune.exe against the relay and a web service that run natively, from the Linux build.
set(VARDUNE_NATIVE_BUILD_DIR "" CACHE PATH "A Linux build folder of this project (for build/fake_relay and build/hello_http)")
if(VARDUNE_NATIVE_BUILD_DIR AND EXISTS "${VARDUNE_NATIVE_BUILD_DIR}/fake_relay")
  add_test(NAME http_end_to_end_under_wine
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/windows/http_end_to_end.sh" "$<TARGET_FILE:vardune>" "${VARDUNE_NATIVE_BUILD_DIR}")
  # The same, on a console as a person sees it (tmux draws wine's console).
  add_test(NAME console_under_wine
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/windows/console_under_wine.sh" "$<TARGET_FILE:vardune>" "${VARDUNE_NATIVE_BUILD_DIR}")
else()
  add_test(NAME http_end_to_end_under_wine
    COMMAND ${CMAKE_COMMAND} -E echo "skipped under wine: no native build with the fake relay (set VARDUNE_NATIVE_BUILD_DIR)")
  add_test(NAME console_under_wine
    COMMAND ${CMAKE_COMMAND} -E echo "skipped under wine: no native build with the fake relay (set VARDUNE_NATIVE_BUILD_DIR)")
  set_tests_properties(http_end_to_end_under_wine console_under_wine PROPERTIES SKIP_REGULAR_EXPRESSION "skipped under wine")
endif()
set_tests_properties(http_end_to_end_under_wine console_under_wine PROPERTIES TIMEOUT 300)
