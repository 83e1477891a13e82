#!/bin/sh
# need_packages.sh PACKAGE...: makes sure the Debian packages named are installed before a
# Makefile target goes on. Run as root, it installs the missing ones with apt-get; otherwise it
# prints the one command that installs them (with sudo where sudo is installed, else to be run
# as root) and fails. Where there is no dpkg (not Debian) it checks nothing: the build itself
# says what is missing.
set -eu
command -v dpkg-query >/dev/null 2>&1 || exit 0
missing=""
for package in "$@"; do
  case "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)" in
    *" installed") ;;
    *) missing="$missing $package" ;;
  esac
done
[ -n "$missing" ] || exit 0
if [ "$(id -u)" = 0 ]; then
  echo "Installing the missing packages:$missing" >&2
  DEBIAN_FRONTEND=noninteractive
  export DEBIAN_FRONTEND
  apt-get update -qq
  # shellcheck disable=SC2086 # one word per package
  apt-get install -y -qq $missing
elif command -v sudo >/dev/null 2>&1; then
  echo "Missing packages; install them with: sudo apt-get install$missing" >&2
  exit 1
else
  # No sudo on this machine: a line that begins with sudo could not be acted on.
  echo "Missing packages; install them as root: apt-get install$missing" >&2
  exit 1
fi
