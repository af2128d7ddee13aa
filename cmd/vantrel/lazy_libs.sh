#!/bin/sh
# Writes the entry points through which vantrel loads its large libraries on first use:
#
#   lazy_libs.sh OUT.inc LIBRARY...
#
# For every function a LIBRARY exports (nm -D), OUT.inc defines (in assembly, for lazy_libs.cpp
# to include) a function of the same name that jumps through a slot of a table. While the slot
# is empty it goes to vt_lazy_resolve, which opens the library by its SONAME, looks the function
# up and fills the slot, and then on into the function with the caller's registers intact;
# later calls jump straight there. Linked with --as-needed, the program then names none of these libraries: a run
# that does not call them (--help, admin status) does not load them, nor what they pull in. A
# function that two libraries export is taken from the first named. Data symbols are not
# covered: a program that uses one keeps that library as a plain dependency.
set -eu
out=$1
shift
list=$out.list
: >"$list"
i=0
sonames=""
for path in "$@"; do
  soname=$(objdump -p "$path" | awk '$1 == "SONAME" { print $2 }')
  [ -n "$soname" ] || { echo "lazy_libs.sh: $path has no SONAME" >&2; exit 1; }
  sonames="$sonames $soname"
  nm -D --defined-only "$path" | awk -v lib="$i" '$2 ~ /^[TWi]$/ { sub(/@.*/, "", $3); print lib, $3 }' >>"$list"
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
' "$list" >"$out.tmp"
rm -f "$list"
mv "$out.tmp" "$out"
