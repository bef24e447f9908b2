# Waits of the bash tests (sourced; script_support.sh sources it too).
#   . "$(dirname "$(readlink -f "$0")")/waits.sh"
# Both are bounded; neither adds a wait once the awaited thing is there.

# Waits until `text` is in `file` (which may not exist yet), on `count`
# lines (1): a blocking read of the file as it grows, at most the tries of
# 0.1 s given (300: 30 s).
waitfor() {  # file text [tries of 0.1 s] [count]
  local secs=$(( (${3:-300} + 9) / 10 )) n=${4:-1} fd reader found=1
  exec {fd}< <(exec timeout "$secs" tail -s 0.1 -n +1 -F -- "$1" 2>/dev/null)
  reader=$!
  [ "$(grep -cF -m "$n" -- "$2" <&"$fd")" -ge "$n" ] && found=0
  kill "$reader" 2>/dev/null
  exec {fd}<&-
  return $found
}

# Polls what only an outside process can say (an HTTP answer, a database
# row, a socket) every `interval` (0.1 s) until the shell condition holds,
# at most `seconds`. When it never does it says what it waited for and
# returns 1; the caller's check then reports what was there instead.
poll_until() {  # what seconds condition [interval]
  local end=$(( $(date +%s%N) + $2 * 1000000000 ))
  until eval "$3"; do
    if [ "$(date +%s%N)" -ge "$end" ]; then
      echo "gave up after $2 s waiting for: $1"
      return 1
    fi
    sleep "${4:-0.1}"
  done
}
