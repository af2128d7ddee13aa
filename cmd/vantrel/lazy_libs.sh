#!/bin/sh
# Writes the entry points through which vantrel loads its large libraries on first use, and
# checks the program linked with them:
#
#   lazy_libs.sh OUT.inc IMPORTS LIBRARY...   the entry points of what IMPORTS takes from them
#   lazy_libs.sh --check PROGRAM LIBRARY...   PROGRAM names none of them (else it is removed)
#
# IMPORTS is the program linked the plain way, from the same objects: the functions it imports
# from the LIBRARYs (nm -D --undefined-only) are the ones the program's objects call, and only
# they get an entry point (a few hundred of the libraries' eleven thousand functions). A data
# symbol of a LIBRARY that the objects use cannot be reached this way: the build fails.
#
# For each such function OUT.inc defines (in assembly, for lazy_libs.cpp to include) a function
# of the same name that jumps through a slot of a table. While the slot is empty it goes to
# vt_lazy_resolve, which opens the library by its SONAME, looks the function up and fills the
# slot, and then on into the function with the caller's registers intact; later calls jump
# straight there. Linked with --as-needed, the program then names none of these libraries: a
# run that does not call them (--help, admin status) does not load them, nor what they pull in.
# A function that two libraries export is taken from the first named.
#
# What the entry points rely on (lazy_libs.cpp and the README say the same):
# - No first call in a forked child or in a signal handler: the first call takes a lock and
#   runs the loader (dlopen, dlsym), neither safe there. A library loaded ahead does not lift
#   this, the slot still fills on the function's own first call. (A changing command loads
#   every library before it changes anything: pkg/base/preload.h.)
# - A first call keeps the argument registers (%rdi %rsi %rdx %rcx %r8 %r9, %rax, xmm0-xmm7)
#   and no more of the vector state: xmm8-xmm15 and the upper halves of the ymm and zmm
#   registers (an argument wider than 128 bits) are not kept; %r10 and %r11 neither.
# - The program's address of such a function is its entry point, not the library's function.
#
# --check is the link's own check: every call of the program's objects into a LIBRARY must go
# through an entry point. When one does not (a function missing from OUT.inc because IMPORTS was
# linked from other objects), the linker took it from the library, which the program then names;
# the program is removed and the build fails with the functions it took.
set -eu

# functions LIBRARY: the functions LIBRARY exports, one name a line.
functions() {
  nm -D --defined-only "$1" | awk '$2 ~ /^[TWi]$/ { sub(/@.*/, "", $3); print $3 }'
}
soname() {
  objdump -p "$1" | awk '$1 == "SONAME" { print $2 }'
}
# imports PROGRAM: the symbols PROGRAM takes from shared objects, without versions.
imports() {
  nm -D --undefined-only "$1" | awk '{ sub(/@.*/, "", $2); print $2 }' | sort -u
}

if [ "${1:-}" = --check ]; then
  program=$2
  shift 2
  taken=$program.imports
  imports "$program" >"$taken"
  needed=$(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }')
  bad=0
  for path in "$@"; do
    so=$(soname "$path")
    if printf '%s\n' "$needed" | grep -qxF "$so"; then
      echo "lazy_libs.sh: $program names $so, which it loads on first use; functions taken from it" \
        "without an entry point: $(functions "$path" | sort -u | comm -12 - "$taken" | tr '\n' ' ')" >&2
      bad=1
    fi
  done
  rm -f "$taken"
  if [ "$bad" = 1 ]; then
    rm -f "$program"
    exit 1
  fi
  exit 0
fi

out=$1
program=$2
shift 2
work=$out.work
rm -rf "$work"
mkdir "$work"
trap 'rm -rf "$work"' EXIT
imports "$program" >"$work/imports"
: >"$work/list"
i=0
sonames=""
for path in "$@"; do
  so=$(soname "$path")
  [ -n "$so" ] || { echo "lazy_libs.sh: $path has no SONAME" >&2; exit 1; }
  sonames="$sonames $so"
  # Its data symbols that the program uses: nothing of the library would be left to load late.
  data=$(nm -D --defined-only "$path" | awk '$2 !~ /^[TWi]$/ { sub(/@.*/, "", $3); print $3 }' | sort -u |
    comm -12 - "$work/imports" | tr '\n' ' ')
  [ -z "$data" ] || { echo "lazy_libs.sh: the program uses data of $so, which it loads on first use: $data" >&2; exit 1; }
  functions "$path" | sort -u | comm -12 - "$work/imports" | awk -v lib="$i" '{ print lib, $1 }' >>"$work/list"
  i=$((i + 1))
done
awk -v sonames="$sonames" '
  BEGIN {
    n = split(sonames, lib, " ")
    print "// Written by lazy_libs.sh: the entry points, the libraries and the slots of vt_lazy_table."
    print "static const char* const kLazyLibraries[] = {"
    for (k = 1; k <= n; k++) printf "    \"%s\",\n", lib[k]
    print "};"
    # Offsets into one text of names, so that the tables need no relocation at the start.
    print "static const LazySlot kLazySlots[] = {"
  }
  !seen[$2]++ {
    printf "    {%d, %d},\n", $1, offset
    offset += length($2) + 1
    name[slots++] = $2
  }
  END {
    print "};"
    print "static const char kLazyNames[] ="
    for (k = 0; k < slots; k++) printf "    \"%s\\0\"\n", name[k]
    print "    ;"
    print "asm(R\"(    .text"
    for (k = 0; k < slots; k++) {
      s = name[k]
      printf "    .globl %s\n    .type %s, @function\n    .p2align 4\n%s:\n", s, s, s
      printf "    movq vt_lazy_table+%d(%%rip), %%r11\n    testq %%r11, %%r11\n    jz .Lresolve%d\n    jmp *%%r11\n", 8 * k, k
      printf "    .size %s, .-%s\n", s, s
    }
    # Each slot starts at a stub of its own, which passes the slot number on to the common path.
    for (k = 0; k < slots; k++) printf ".Lresolve%d:\n    movl $%d, %%r11d\n    jmp vt_lazy_common\n", k, k
    print "    .type vt_lazy_common, @function"
    print "vt_lazy_common:"
    print "    pushq %rbp"
    print "    movq %rsp, %rbp"
    # The argument registers, %rax (the vector count of a variadic call) and %r11, then the
    # vector argument registers: 8 pushes after %rbp keep the stack 16-byte aligned for the call.
    print "    pushq %rdi\n    pushq %rsi\n    pushq %rdx\n    pushq %rcx\n    pushq %r8\n    pushq %r9\n    pushq %rax\n    pushq %r11"
    print "    subq $128, %rsp"
    for (k = 0; k < 8; k++) printf "    movdqu %%xmm%d, %d(%%rsp)\n", k, 16 * k
    print "    movl %r11d, %edi"
    print "    call vt_lazy_resolve"
    print "    movq %rax, %r11"
    for (k = 0; k < 8; k++) printf "    movdqu %d(%%rsp), %%xmm%d\n", 16 * k, k
    # Past the vector registers and the saved %r11, which now holds the function.
    print "    addq $136, %rsp"
    print "    popq %rax\n    popq %r9\n    popq %r8\n    popq %rcx\n    popq %rdx\n    popq %rsi\n    popq %rdi"
    print "    popq %rbp"
    print "    jmp *%r11"
    print "    .size vt_lazy_common, .-vt_lazy_common"
    # The slots start empty (in .bss: nothing to relocate or to read at the start).
    print "    .bss"
    print "    .p2align 3"
    print "    .globl vt_lazy_table\n    .hidden vt_lazy_table"
    print "    .type vt_lazy_table, @object"
    print "vt_lazy_table:"
    printf "    .zero %d\n", 8 * slots
    printf "    .size vt_lazy_table, %d\n", 8 * slots
    print "    .text"
    print ")\");"
  }
' "$work/list" >"$work/inc"
# Unchanged, the file keeps its time, and nothing that includes it is built again.
if cmp -s "$work/inc" "$out"; then exit 0; fi
mv "$work/inc" "$out"
