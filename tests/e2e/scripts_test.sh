#!/bin/bash
# What a user who builds by hand gets: `cmake --install` puts both programs where the system looks
# for them, and scripts/run.sh shows the program's own lines first, keeping the package manager's
# and the build's output in logs that it shows only when a step fails.
#   scripts_test.sh CASE   with CASE one of install, run-quiet, run-setup-fails
. "$(dirname "$0")/lib.sh"
case_name=${1:?usage: scripts_test.sh CASE}

vantrel=$build_dir/cmd/vantrel/vantrel
quillet=$build_dir/cmd/quillet/quillet
if [ ! -x "$vantrel" ] || [ ! -x "$quillet" ]; then
  echo "skip: the programs are not built"
  exit 77
fi
work=$(mktemp -d)
not_in() {  # not_in FILE... -- TEXT: no FILE holds TEXT
  local files=()
  while [ "$1" != -- ]; do files+=("$1"); shift; done
  ! grep -qF -- "$2" "${files[@]}"
}

# A copy of the tree's scripts beside stand-ins for apt-get, dpkg-query and cmake, so that run.sh
# runs its own steps against them: every package missing, an installation and a build that print
# pages of progress, and a build tree that holds the built vantrel.
fake_run_tree() {
  local apt_status=$1
  mkdir -p "$work/tree" "$work/bin" "$work/tree/build/run/cmd/vantrel"
  cp -a "$source_dir/scripts" "$source_dir/tests" "$work/tree/"
  install -m 0755 "$vantrel" "$work/tree/build/run/cmd/vantrel/vantrel"
  cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
exit 1
EOF
  cat >"$work/bin/apt-get" <<EOF
#!/bin/sh
i=0
while [ \$i -lt 300 ]; do echo "Get:\$i http://deb.example/debian bookworm/main package-\$i"; i=\$((i + 1)); done
echo "E: apt-get stand-in ends with $apt_status" >&2
exit $apt_status
EOF
  cat >"$work/bin/cmake" <<'EOF'
#!/bin/sh
echo "-- cmake stand-in: $*"
echo "[1/1] Linking CXX executable cmd/vantrel/vantrel"
EOF
  chmod 0755 "$work/bin/"*
}

case $case_name in
  install)
    prefix=$work/prefix
    check "cmake --install succeeds" cmake --install "$build_dir" --prefix "$prefix" >"$work/log" 2>&1 ||
      cat "$work/log"
    check "vantrel is installed to bin" cmp "$vantrel" "$prefix/bin/vantrel"
    check "quillet is installed to sbin" cmp "$quillet" "$prefix/sbin/quillet"
    check "installed vantrel is executable" test -x "$prefix/bin/vantrel"
    ;;
  run-quiet)
    fake_run_tree 0
    rc=0
    env -u VT_BUILD_DIR PATH="$work/bin:$PATH" bash "$work/tree/scripts/run.sh" >"$work/out" 2>"$work/err" || rc=$?
    check "run.sh succeeds" test "$rc" -eq 0
    check "the program's first line comes first" test "$(head -n 1 "$work/out")" = "# vantrel --immutable-status"
    check "its answer follows" test "$(sed -n 2p "$work/out")" = "Immutable mode:true"
    check "no package-manager progress is shown" not_in "$work/out" "$work/err" -- "Get:"
    check "no build output is shown" not_in "$work/out" "$work/err" -- "stand-in"
    check "the installation's output is in its log" grep -q "^Get:299 " "$work/tree/build/run/run-setup.log"
    ;;
  run-setup-fails)
    fake_run_tree 100
    rc=0
    env -u VT_BUILD_DIR PATH="$work/bin:$PATH" bash "$work/tree/scripts/run.sh" >"$work/out" 2>"$work/err" || rc=$?
    check "run.sh fails" test "$rc" -eq 1
    check "nothing runs" test ! -s "$work/out"
    check "the log's end is shown" grep -q "^E: apt-get stand-in ends with 100$" "$work/err"
    check "the log is named" grep -q "^run.sh: the installation of the packages failed; the whole log is build/run/run-setup.log$" "$work/err"
    check "the log's start is not shown" not_in "$work/err" -- "Get:0 "
    ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
finish
