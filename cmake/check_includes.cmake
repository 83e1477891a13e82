# Include order of one module: its sources may include only its own headers and those of the
# modules it links (directly or through them), so includes run downward only.
#
#   cmake -DSRC=<src folder> -DMODULE=<name> -DALLOWED=<name>,<module>,... [-DSTAMP=<file>]
#         -P check_includes.cmake
#
# Every folder of SRC is a module. Checked are the #include lines of SRC/MODULE (its .cc and .h
# files): "<module>/<file>" and <module/file> must name an allowed module, a plain "<file>" is
# the module's own, a relative path ("../") and a quoted path outside the modules are refused.
# Each finding is one line "<file>:<line>: ..." on standard error, and the exit code is not 0.
# STAMP is touched when the module passes (the build's record that it was checked).
cmake_minimum_required(VERSION 3.25)

foreach(var IN ITEMS SRC MODULE ALLOWED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_includes: -D${var}=... is missing")
  endif()
endforeach()
string(REPLACE "," ";" allowed "${ALLOWED}")
list(JOIN allowed ", " allowed_text)

file(GLOB children LIST_DIRECTORIES true "${SRC}/*")
set(modules "")
foreach(child IN LISTS children)
  if(IS_DIRECTORY "${child}")
    get_filename_component(child_name "${child}" NAME)
    list(APPEND modules "${child_name}")
  endif()
endforeach()

# Stand-ins (control characters) for the characters a CMake list treats specially.
string(ASCII 1 bs)
string(ASCII 2 sc)
string(ASCII 3 lb)
string(ASCII 4 rb)

file(GLOB_RECURSE files "${SRC}/${MODULE}/*.cc" "${SRC}/${MODULE}/*.h")
list(SORT files)
set(findings 0)
foreach(file IN LISTS files)
  file(READ "${file}" text)
  # One list element per line: first hide the characters that CMake's lists treat specially.
  string(REPLACE "\\" "${bs}" text "${text}")
  string(REPLACE ";" "${sc}" text "${text}")
  string(REPLACE "[" "${lb}" text "${text}")
  string(REPLACE "]" "${rb}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]*)[>\"]")
      continue()
    endif()
    set(quoted OFF)
    if(CMAKE_MATCH_1 STREQUAL "\"")
      set(quoted ON)
    endif()
    set(path "${CMAKE_MATCH_2}")
    string(REPLACE "${bs}" "\\" path "${path}")
    set(problem "")
    if(path MATCHES "(^|/|\\\\)\\.\\.($|/|\\\\)" OR path MATCHES "^/")
      set(problem "a relative or absolute path: include a module as \"<module>/<file>\"")
    elseif(path MATCHES "^([^/]+)/")
      set(first "${CMAKE_MATCH_1}")
      if(first IN_LIST modules)
        if(NOT first IN_LIST allowed)
          set(problem "${first} is not below ${MODULE} (it may include only ${allowed_text})")
        endif()
      elseif(quoted)
        set(problem "not a module (${MODULE} may include only ${allowed_text})")
      endif()
    endif()
    if(problem)
      file(RELATIVE_PATH shown "${SRC}/.." "${file}")
      string(REPLACE "${sc}" ";" shown_line "${line}")
      string(REPLACE "${bs}" "\\" shown_line "${shown_line}")
      string(REPLACE "${lb}" "[" shown_line "${shown_line}")
      string(REPLACE "${rb}" "]" shown_line "${shown_line}")
      string(STRIP "${shown_line}" shown_line)
      message(NOTICE "${shown}:${number}: ${shown_line}: ${problem}")
      math(EXPR findings "${findings} + 1")
    endif()
  endforeach()
endforeach()

if(findings GREATER 0)
  message(FATAL_ERROR "src/${MODULE}: ${findings} include(s) against the downward order")
endif()
if(DEFINED STAMP)
  get_filename_component(stamp_folder "${STAMP}" DIRECTORY)
  file(MAKE_DIRECTORY "${stamp_folder}")
  file(TOUCH "${STAMP}")
endif()
