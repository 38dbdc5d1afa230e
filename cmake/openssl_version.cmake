# The TLS record loop gives the library's buffers back between a record's header and its body
# (SSL_free_buffers while a record is half read). Before the fix of CVE-2024-4741 that frees a
# buffer the library still reads from: OpenSSL 3.0.14, 3.1.6, 3.2.2 and 3.3.1 carry it, and every
# later release. Older headers are refused here rather than built into a program that uses freed
# memory.
function(vardune_require_safe_openssl include_dir)
  set(header "${include_dir}/openssl/opensslv.h")
  if(NOT EXISTS "${header}")
    message(FATAL_ERROR "OpenSSL's version header is not in ${include_dir}")
  endif()
  file(STRINGS "${header}" lines REGEX "^# *define +OPENSSL_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+")
  foreach(part MAJOR MINOR PATCH)
    string(REGEX MATCH "OPENSSL_VERSION_${part} +([0-9]+)" found "${lines}")
    set(${part} "${CMAKE_MATCH_1}")
  endforeach()
  set(version "${MAJOR}.${MINOR}.${PATCH}")
  # The first release of each line with the fix; lines after 3.3 have it from their start.
  set(fixed_in 3.0.14 3.1.6 3.2.2 3.3.1)
  set(safe TRUE)
  foreach(first ${fixed_in})
    string(REGEX MATCH "^[0-9]+\\.[0-9]+" line "${first}")
    if("${MAJOR}.${MINOR}" STREQUAL "${line}" AND version VERSION_LESS first)
      set(safe FALSE)
    endif()
  endforeach()
  if(version VERSION_LESS 3.0.0)
    set(safe FALSE)
  endif()
  if(NOT safe)
    message(FATAL_ERROR "OpenSSL ${version} (${header}) lacks the fix of CVE-2024-4741, which vardune's "
                        "TLS needs: use 3.0.14, 3.1.6, 3.2.2, 3.3.1 or later")
  endif()
  message(STATUS "OpenSSL ${version}: has the fix of CVE-2024-4741")
endfunction()
