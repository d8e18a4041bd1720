# The names under which the program opens libcurl, libcrypto and libpq on
# first use. Each is the library's own install name, which the dynamic
# loader records for programs linked against it: the SONAME on Linux
# (libcurl.so.4), the name `otool -D` prints on macOS, an absolute path
# that stays valid across upgrades (Homebrew's opt link, /usr/lib), unlike
# the versioned directory a find module reports. A package recipe sets
# VESK_LIBCURL_NAME, VESK_LIBCRYPTO_NAME or VESK_LIBPQ_NAME to override.

find_program(VESK_OTOOL otool)
find_program(VESK_OBJDUMP NAMES objdump llvm-objdump)
mark_as_advanced(VESK_OTOOL VESK_OBJDUMP)

# The install name of the library file (or linker stub) at path, or "".
function(vesk_install_name out path)
  set(name "")
  if(path MATCHES "\\.tbd$")
    # An SDK stub names the library it stands for.
    file(STRINGS "${path}" lines REGEX "^install-name:")
    if(lines)
      list(GET lines 0 line)
      string(REGEX REPLACE "^install-name:[ \t]*['\"]?([^'\"]*)['\"]?.*$" "\\1" name "${line}")
    endif()
  elseif(APPLE AND VESK_OTOOL)
    execute_process(COMMAND "${VESK_OTOOL}" -D "${path}" OUTPUT_VARIABLE text
      RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    # "<path>:" then the name.
    string(REPLACE "\n" ";" lines "${text}")
    list(LENGTH lines count)
    if(rc EQUAL 0 AND count GREATER 1)
      list(GET lines 1 name)
    endif()
  elseif(VESK_OBJDUMP)
    execute_process(COMMAND "${VESK_OBJDUMP}" -p "${path}" OUTPUT_VARIABLE text
      RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND text MATCHES "SONAME[ \t]+([^ \t\r\n]+)")
      set(name "${CMAKE_MATCH_1}")
    endif()
  endif()
  string(STRIP "${name}" name)
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# Sets the cache variable var (unless already set) from the first of the
# given library files or imported targets that yields an install name.
function(vesk_library_name var what)
  if(DEFINED CACHE{${var}})
    return()
  endif()
  set(name "")
  foreach(item ${ARGN})
    set(files "${item}")
    if(TARGET "${item}")
      set(files "")
      foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_NOCONFIG
                   IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION_DEBUG)
        get_target_property(loc "${item}" ${prop})
        if(loc)
          list(APPEND files "${loc}")
        endif()
      endforeach()
    endif()
    foreach(file ${files})
      if(EXISTS "${file}")
        vesk_install_name(name "${file}")
      endif()
      if(name)
        break()
      endif()
    endforeach()
    if(name)
      break()
    endif()
  endforeach()
  if(APPLE AND name AND NOT IS_ABSOLUTE "${name}")
    message(WARNING "${what}'s install name ${name} is not an absolute path and will not be "
      "used (set ${var} to the library's stable path)")
  elseif(NOT name)
    message(WARNING "could not tell ${what}'s install name; only the platform's usual places "
      "will be tried (set ${var})")
  endif()
  set(${var} "${name}" CACHE STRING "Name or path under which ${what} is opened at run time")
  message(STATUS "${what} is opened as: ${name}")
endfunction()
