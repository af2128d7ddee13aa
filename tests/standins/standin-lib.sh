# Shared by the shell stand-ins: where they log and how a test makes one fail.
#   STANDIN_LOG_DIR   directory of the logs (default /var/log/standins); one "<name>.log" each
#   <dir>/<name>.fail when present, the stand-in prints its content on stderr and exits 1
standin_log_dir=${STANDIN_LOG_DIR:-/var/log/standins}

# standin_log NAME ARG...: one line per call, the arguments in shell quoting so that a test
# can tell "a b" from "a" "b".
standin_log() {
  local name=$1
  shift
  mkdir -p "$standin_log_dir"
  local line
  line=$(printf '%q ' "$@")
  printf '%s\n' "${line% }" >>"$standin_log_dir/$name.log"
}

standin_maybe_fail() {
  local marker="$standin_log_dir/$1.fail"
  if [ -e "$marker" ]; then
    cat "$marker" >&2
    exit 1
  fi
}
