# The include-order check (tools/check_includes.sh) on sample sources, one case per kind of
# include, with the project's own layering (-DMODULES=..., -DLAYER_<module>=... from the build).
# Each case writes one file into a fresh src/ tree holding every module's folder and runs the
# check on that file's module: a wrong-way include must fail the check with its file, line and
# reason; a sound one must pass.
#   cmake -DCHECKER=<check_includes.sh> -DWORK=<folder> -DMODULES=... -DLAYER_...=...
#         -P include_order_test.cmake
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" modules "${MODULES}")
set(failures 0)

# expected: PASS, or the text of the finding the check must report.
function(include_case name module file expected content)
  set(root ${WORK}/${name})
  file(REMOVE_RECURSE ${root})
  foreach(m IN LISTS modules)
    file(MAKE_DIRECTORY ${root}/src/${m})
  endforeach()
  file(WRITE ${root}/src/${module}/${file} "${content}")
  execute_process(
    COMMAND sh ${CHECKER} ${root}/src ${module} ${LAYER_${module}} ${root}/checked
    RESULT_VARIABLE code
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  set(wrong "")
  if(expected STREQUAL "PASS")
    if(NOT code EQUAL 0 OR NOT EXISTS ${root}/checked)
      set(wrong "expected to pass, ended with ${code}")
    endif()
  else()
    string(FIND "${output}" "${expected}" at)
    if(code EQUAL 0 OR EXISTS ${root}/checked)
      set(wrong "expected to fail, passed")
    elseif(at EQUAL -1)
      set(wrong "the report lacks \"${expected}\"")
    endif()
  endif()
  if(wrong)
    message(NOTICE "case ${name}: ${wrong}; the check wrote:\n${output}")
    math(EXPR count "${failures} + 1")
    set(failures ${count} PARENT_SCOPE)
  endif()
endfunction()

include_case(sound_below datafile sample.cc PASS [==[
#include <sys/stat.h>

#include <string>

#include "common/common.h"
#include "datafile.h"
#include "port/env.h"
#include "timing/timing.h"
]==])

include_case(upward datafile sample.cc
  "src/datafile/sample.cc:3: #include \"msgbase/msgbase.h\": msgbase is not below datafile" [==[
#include "datafile.h"
#include "port/env.h"
#include "msgbase/msgbase.h"
]==])

include_case(sideways config load.cc
  "src/config/load.cc:2: #include \"tree/tree.h\": tree is not below config" [==[
#include "datafile/datafile.h"
#include "tree/tree.h"
]==])

include_case(same_row_unlinked common common.cc
  "src/common/common.cc:1: #include \"timing/timing.h\": timing is not below common" [==[
#include "timing/timing.h"
]==])

include_case(angle_brackets_in_a_header console console.h
  "src/console/console.h:2: #  include <frontend/frontend.h>: frontend is not below console" [==[
#pragma once
  #  include <frontend/frontend.h>
]==])

include_case(relative_path frontend walk.cc
  "src/frontend/walk.cc:1: #include \"../msgbase/msgbase.h\": a relative or absolute path" [==[
#include "../msgbase/msgbase.h"
]==])

include_case(not_a_module subboards load.cc
  "src/subboards/load.cc:1: #include \"support/fake_env.h\": not a module" [==[
#include "support/fake_env.h"
]==])

include_case(commented_out port env.cc PASS [==[
// #include "frontend/frontend.h" would run upward
#include "env.h"
]==])

# The rooms of the ground floor: port, then text, then console, then program, never back up.
include_case(console_above_port console console.cc PASS [==[
#include "console/console.h"
#include "port/env.h"
#include "text/text.h"
]==])

include_case(text_above_port text host_text.cc PASS [==[
#include "text/host_text.h"
#include "port/env.h"
]==])

include_case(text_calls_the_console text text.cc
  "src/text/text.cc:2: #include \"console/console.h\": console is not below text" [==[
#include "text/text.h"
#include "console/console.h"
]==])

include_case(port_shows_text port posix_charset.cc
  "src/port/posix_charset.cc:2: #include \"text/text.h\": text is not below port" [==[
#include "port/env.h"
#include "text/text.h"
]==])

include_case(console_calls_the_program console console.cc
  "src/console/console.cc:2: #include \"program/runtime.h\": program is not below console" [==[
#include "console/console.h"
#include "program/runtime.h"
]==])

include_case(port_reaches_up port posix_env.cc
  "src/port/posix_env.cc:2: #include \"program/diagnosis.h\": program is not below port" [==[
#include "port/posix_env.h"
#include "program/diagnosis.h"
]==])

# Characters that CMake's lists treat specially must not shift the line count.
include_case(line_after_special_characters msgbase members.cc
  "src/msgbase/members.cc:8: #include \"frontend/frontend.h\": frontend is not below msgbase" [==[
#include "msgbase.h"
const char* kPath = "C:\\DATA\\";  // ; [
int table[2] = {1, 2};
#define PAIR(a, b) \
  a;               \
  b]
;;
#include "frontend/frontend.h"
]==])

include_case(top_module_includes_all frontend mainrun.cc PASS [==[
#include "common/common.h"
#include "config/config.h"
#include "datafile/datafile.h"
#include "frontend.h"
#include "console/console.h"
#include "msgbase/msgbase.h"
#include "port/env.h"
#include "program/runtime.h"
#include "subboards/subboards.h"
#include "timing/timing.h"
#include "tree/tree.h"
]==])

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include-order case(s) failed")
endif()
