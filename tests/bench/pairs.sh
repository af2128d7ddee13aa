# Timing of whole processes in alternating pairs, for scripts/bench.sh (sourced by the scripts it
# runs inside the throwaway installation).
#
#   bench_pair WORK SIZE PROJECT-NAME PEER-NAME PREPARE RUN-PROJECT RUN-PEER
#
# PREPARE, RUN-PROJECT and RUN-PEER name shell functions. PREPARE runs untimed before every timed
# run, with "project" or "peer" as its argument; each of RUN-PROJECT and RUN-PEER starts the
# whole processes of one run and nothing else. After one untimed warm-up of each, BENCH_PAIRS
# pairs are run, the project first in the even ones and the peer first in the odd ones. A row is
# printed: "ROW", then WORK, SIZE, the names, the median seconds of each, the median of the
# per-pair ratios (project / peer), their first and third quartiles, the load average of the
# last minute and the pairs, separated by tabs.
BENCH_PAIRS=${BENCH_PAIRS:-7}

bench_quantiles() {  # reads "project peer" lines; prints the row's numbers
  awk -v load="$(cut -d' ' -f1 /proc/loadavg)" '
    function q(arr, n, p,   pos, lo, hi) {
      pos = p * (n - 1); lo = int(pos); hi = (lo + 1 < n) ? lo + 1 : lo
      return arr[lo + 1] + (arr[hi + 1] - arr[lo + 1]) * (pos - lo)
    }
    function sort(arr, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && arr[j - 1] > arr[j]; j--) { t = arr[j]; arr[j] = arr[j - 1]; arr[j - 1] = t }
    }
    { n++; a[n] = $1; b[n] = $2; r[n] = ($2 > 0) ? $1 / $2 : 0 }
    END {
      sort(a, n); sort(b, n); sort(r, n)
      printf "%.6f\t%.6f\t%.4f\t%.4f\t%.4f\t%s\t%d\n", q(a, n, 0.5), q(b, n, 0.5), q(r, n, 0.5), q(r, n, 0.25), q(r, n, 0.75), load, n
    }'
}

bench_time() {  # bench_time FUNCTION: runs it with output discarded, prints its seconds
  local t0 t1
  t0=$EPOCHREALTIME
  "$1" >/dev/null
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

bench_pair() {
  local work=$1 size=$2 pname=$3 qname=$4 prep=$5 proj=$6 peer=$7 i a b lines=()
  "$prep" project; "$proj" >/dev/null
  "$prep" peer; "$peer" >/dev/null
  for ((i = 0; i < BENCH_PAIRS; i++)); do
    if ((i % 2 == 0)); then
      "$prep" project; a=$(bench_time "$proj")
      "$prep" peer; b=$(bench_time "$peer")
    else
      "$prep" peer; b=$(bench_time "$peer")
      "$prep" project; a=$(bench_time "$proj")
    fi
    lines+=("$a $b")
  done
  printf 'ROW\t%s\t%s\t%s\t%s\t%s\n' "$work" "$size" "$pname" "$qname" \
    "$(printf '%s\n' "${lines[@]}" | bench_quantiles)"
}

bench_nothing() { :; }
