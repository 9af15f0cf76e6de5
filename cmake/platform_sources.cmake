# Source lists are written out by platform: a shared list, a POSIX list and a Windows list.
# crashreport_platform_sources(<out> SHARED ... POSIX ... WINDOWS ...) checks that each file's
# suffix fits its list, so that a platform file put in the wrong list, or a file given the wrong
# suffix, stops the configuration instead of building where it does not belong:
#   shared   no platform suffix
#   POSIX    *_posix.cpp, *_curl.cpp (tests: *_posix_test.cpp)
#   Windows  *_win.cpp, *_winhttp.cpp (tests: *_win_test.cpp)
# <out> receives the shared files and those of the platform being built.
function(crashreport_platform_sources out)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SHARED;POSIX;WINDOWS")
  set(_posix_suffix "_(posix|curl)(_test)?\\.cpp$")
  set(_windows_suffix "_(win|winhttp)(_test)?\\.cpp$")
  foreach(_file IN LISTS ARG_SHARED)
    if(_file MATCHES "${_posix_suffix}" OR _file MATCHES "${_windows_suffix}")
      message(FATAL_ERROR "${_file} has a platform suffix but is listed as shared")
    endif()
  endforeach()
  foreach(_file IN LISTS ARG_POSIX)
    if(NOT _file MATCHES "${_posix_suffix}")
      message(FATAL_ERROR "${_file} is listed for POSIX without a POSIX suffix")
    endif()
  endforeach()
  foreach(_file IN LISTS ARG_WINDOWS)
    if(NOT _file MATCHES "${_windows_suffix}")
      message(FATAL_ERROR "${_file} is listed for Windows without a Windows suffix")
    endif()
  endforeach()
  if(WIN32)
    set(${out} ${ARG_SHARED} ${ARG_WINDOWS} PARENT_SCOPE)
  else()
    set(${out} ${ARG_SHARED} ${ARG_POSIX} PARENT_SCOPE)
  endif()
endfunction()
