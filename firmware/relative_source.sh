#!/bin/sh
# Compiler launcher of the symbol files' objects (board_symbol_file in CMakeLists.txt):
#
#   relative_source.sh <source root> <source root as seen from the build folder> <compiler> <args...>
#
# Runs the compiler with the source file, given as an absolute path under the source root, named
# relative to the build folder (where the compiler runs) instead. clang names the anonymous
# namespaces of the Microsoft ABI after a hash of the source file's name as given, and the
# symbol files carry those names: with a name that does not depend on where the tree lies, two
# checkouts in different folders write the same symbol files. (-ffile-prefix-map then maps
# that relative form to the source-root-relative one in the debug information.)
root=$1
relative=$2
shift 2
n=$#
while [ "$n" -gt 0 ]; do
  arg=$1
  shift
  case $arg in
  "$root"/*.cpp) set -- "$@" "$relative/${arg#"$root"/}" ;;
  *) set -- "$@" "$arg" ;;
  esac
  n=$((n - 1))
done
exec "$@"
