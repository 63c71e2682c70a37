#!/usr/bin/env bash
# Checks that programs export none of the C++ standard library's inline functions they compile:
#   own_std_copies.sh <program>...
# A system library that defines the same functions (WebKitGTK's JavaScriptCore) would otherwise call the
# program's sanitizer-instrumented copies on its own objects. Copy relocations of the library's data (versioned
# names, such as std::nothrow@GLIBCXX_3.4) are the library's own and stay.
set -euo pipefail
status=0
for program in "$@"; do
  # By mangled name: functions, vtables and type information in std:: (also its abbreviations: std::allocator,
  # std::basic_string, std::iostream, ...) and __gnu_cxx::.
  exported="$(nm -D --defined-only "$program" | awk '{ print $NF }' | grep -v '@' |
    grep -E '^_Z(T[VIS])?(NK?)?(St|S[abdios]|9__gnu_cxx)' || true)"
  if [ -n "$exported" ]; then
    echo "$(basename "$program") exports standard-library code of its own:"
    head -n 5 <<<"$exported" | c++filt
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "own_std_copies: $# programs keep their standard-library copies to themselves"
exit "$status"
