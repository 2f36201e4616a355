#!/usr/bin/env bash
# tools/check-definitions on a small Ninja tree: a program whose own object and a member of an
# archive it links both define a function fails, though it links (the linker takes the object's
# and never pulls the member); weak definitions and a function defined in two programs pass.
set -euo pipefail
check=$1
tree=$(mktemp -d "${TMPDIR:-/tmp}/check-definitions-test-XXXXXX")
trap 'rm -rf "$tree"' EXIT
cd "$tree"
echo 'int f(void) { return 1; }' >a.c
echo 'int f(void) { return 2; } int g(void) { return 0; }' >b.c
echo 'int f(void); int h(void); int main(void) { return f() + h(); }' >main.c
echo '__attribute__((weak)) int h(void) { return 0; }' >weak1.c
cp weak1.c weak2.c

ninja_file() { # the tree, with the program "both" when $1 is set
    cat <<'NINJA'
rule cc
  command = cc -c $in -o $out
rule C_STATIC_LIBRARY_LINKER__b
  command = rm -f $out && ar qc $out $in
rule C_EXECUTABLE_LINKER__x
  command = cc $in -o $out
build a.o: cc a.c
build b.o: cc b.c
build main.o: cc main.c
build weak1.o: cc weak1.c
build weak2.o: cc weak2.c
build libb.a: C_STATIC_LIBRARY_LINKER__b b.o
build one: C_EXECUTABLE_LINKER__x main.o a.o weak1.o weak2.o
build other: C_EXECUTABLE_LINKER__x main.o libb.a weak1.o
NINJA
    [[ -z ${1:-} ]] || echo 'build both: C_EXECUTABLE_LINKER__x main.o a.o libb.a weak1.o'
}

ninja_file both >build.ninja
ninja >/dev/null
if "$check" . >out; then
    echo "FAIL: two definitions of f in the program 'both' passed"
    exit 1
fi
if [[ $(cat out) != "both: f is defined in a.o and in libb.a:b.o" ]]; then
    echo "FAIL: the report is not the one line about 'both':"
    cat out
    exit 1
fi

ninja_file >build.ninja
"$check" . >out || { echo "FAIL: weak definitions or separate programs refused:"; cat out; exit 1; }
