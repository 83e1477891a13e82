#!/bin/sh
# The include order of one module: its sources may include only its own headers and those of
# the modules it links (directly or through them), so includes run downward only.
#
#   check_includes.sh <src folder> <module> <allowed module>,<allowed module>,... [<stamp>]
#
# Every folder of the src folder is a module. Checked are the #include lines of its .cc and .h
# files: "<module>/<file>" and <module/file> must name an allowed module, a plain "<file>" is the
# module's own, a relative path ("../") and a quoted path outside the modules are refused. Each
# finding is one line "<file>:<line>: <include>: <reason>" on standard error, and the exit code
# is 1. The stamp file is touched when the module passes (the build's record of the check).
set -eu
if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "usage: check_includes.sh <src folder> <module> <allowed,...> [<stamp>]" >&2
  exit 2
fi
src=$1 module=$2 allowed=$3 stamp=${4:-}

modules=$(for folder in "$src"/*/; do basename "$folder"; done | tr '\n' ',')
files=$(find "$src/$module" -type f \( -name '*.cc' -o -name '*.h' \) | LC_ALL=C sort)
[ -n "$files" ] || files=/dev/null

# shellcheck disable=SC2086  # the file names are the build's own: no blanks
awk -v modules="$modules" -v allowed="$allowed" -v module="$module" -v src="$src" '
  BEGIN {
    split(modules, list, ",");  for (i in list) if (list[i] != "") is_module[list[i]] = 1
    split(allowed, list, ",");  for (i in list) if (list[i] != "") may[list[i]] = 1
    shown_allowed = allowed; gsub(",", ", ", shown_allowed)
    prefix = src; sub("/*$", "", prefix); sub("[^/]*$", "", prefix)  # the folder above src
    findings = 0
  }
  /^[ \t]*#[ \t]*include[ \t]*[<"][^>"]*[>"]/ {
    line = $0
    sub("^[ \t]*#[ \t]*include[ \t]*", "", line)
    quoted = substr(line, 1, 1) == "\""
    path = substr(line, 2); sub("[>\"].*$", "", path)
    problem = ""
    if (path ~ /(^|\/|\\)\.\.($|\/|\\)/ || path ~ /^\//) {
      problem = "a relative or absolute path: include a module as \"<module>/<file>\""
    } else if (index(path, "/") > 0) {
      first = substr(path, 1, index(path, "/") - 1)
      if (first in is_module) {
        if (!(first in may)) problem = first " is not below " module " (it may include only " shown_allowed ")"
      } else if (quoted) {
        problem = "not a module (" module " may include only " shown_allowed ")"
      }
    }
    if (problem != "") {
      shown = $0; sub("^[ \t]+", "", shown); sub("[ \t\r]+$", "", shown)
      name = FILENAME; if (index(name, prefix) == 1) name = substr(name, length(prefix) + 1)
      print name ":" FNR ": " shown ": " problem > "/dev/stderr"
      ++findings
    }
  }
  END {
    if (findings > 0) {
      print "src/" module ": " findings " include(s) against the downward order" > "/dev/stderr"
      exit 1
    }
  }' $files

if [ -n "$stamp" ]; then
  mkdir -p "$(dirname "$stamp")"
  touch "$stamp"
fi
