# Run by ctest (through the include file that cmake/windows.cmake writes) whenever the test
# binary is newer than the list it made last time: asks the binary for its tests, under wine,
# and registers one ctest test per GoogleTest suite, run as `--gtest_filter=Suite.*`. Starting a
# wine process costs seconds, so a process per suite instead of one per test saves most of the
# run. Each suite runs through LAUNCHER (cmake/wine_suite.sh), which starts it again when wine ended
# it before the binary wrote anything. Expects EXECUTOR, EXECUTABLE, LAUNCHER, WORKING_DIR,
# CTEST_FILE, BASE_TIMEOUT and PER_TEST_TIMEOUT.

execute_process(
  COMMAND ${EXECUTOR} "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 120
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()

# The listing: a suite per line ("Suite." or "Prefix/Suite.  # TypeParam = ..."), its tests below
# it indented by two spaces.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "\r$" "" line "${line}")
  if(line MATCHES "^[A-Za-z_][^ ]*\\.( *#.*)?$")
    string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
    if(suite MATCHES "(^|/)DISABLED_")
      set(suite "")
    else()
      list(APPEND suites "${suite}")
      set("count_${suite}" 0)
    endif()
  elseif(suite AND line MATCHES "^  [A-Za-z_]")
    string(REGEX REPLACE "^  ([^ ]*).*" "\\1" test "${line}")
    if(NOT test MATCHES "^DISABLED_")
      math(EXPR "count_${suite}" "${count_${suite}} + 1")
    endif()
  endif()
endforeach()

# Suites that change the user's own registry entries (the link scheme, the start at logon) share
# one wine prefix, as tests on Windows share one user: run at once, one removed what the other had
# just written and checked for.
set(user_registry_suites LinksProcessTest SystemProgramsTest)

set(script "")
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0)
    continue()
  endif()
  # A hung test costs its suite's time-out: a base for wine's start-up and a share per test.
  math(EXPR timeout "${BASE_TIMEOUT} + ${PER_TEST_TIMEOUT} * ${count_${suite}}")
  string(APPEND script
    "add_test([==[${suite}]==] bash [==[${LAUNCHER}]==] ${EXECUTOR} [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
    " TIMEOUT ${timeout} LABELS wine_suite)\n")
  list(FIND user_registry_suites "${suite}" registry_index)  # ctest's scripts have no IN_LIST
  if(NOT registry_index EQUAL -1)
    string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES RESOURCE_LOCK user_registry)\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
