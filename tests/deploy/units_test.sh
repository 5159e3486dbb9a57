#!/usr/bin/env bash
# units_test.sh FOLLOWER_PROGRAM LEADER_PROGRAM: the systemd units in
# deploy/ as systemd reads them (systemd-analyze verify, with the programs
# where the build put them), every setting their ExecStart names defined in
# the example environment file, and every option it passes one the program
# takes. Status 77 (skipped) only when systemd-analyze is missing, once the
# other checks have passed.
set -euo pipefail
deploy=$(cd "$(dirname "$0")/../../deploy" && pwd)
follower_program=$1 leader_program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
fail() { echo "FAIL: $*"; status=1; }

check_unit() {
  local name=$1 program=$2
  local unit=$deploy/$name.service env_file=$deploy/$name.env
  local exec_start
  exec_start=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$unit")
  local setting
  for setting in $(grep -o '\$[{]\?[A-Z_]*' <<<"$exec_start" | tr -d '${' | sort -u); do
    grep -q "^$setting=" "$env_file" || fail "$name.service uses $setting, which $name.env does not set"
  done
  local help option
  help=$("$program" --help)
  for option in $(grep -o -- '--[a-z-]*' <<<"$exec_start" | sort -u); do
    grep -Eq -- "(^|[ ,])$option([ ,=]|$)" <<<"$help" || fail "$name.service passes $option, which $(basename "$program") does not take"
  done
  sed "s|/usr/local/bin/[a-z_]*|$program|" "$unit" >"$work/$name.service"
}

check_unit posting-follower "$follower_program"
check_unit posting-leader "$leader_program"
[ $status -eq 0 ] || exit $status

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed (scripts/setup installs it): the units are not verified"
  exit 77
fi
report=$(cd "$work" && systemd-analyze verify ./posting-follower.service ./posting-leader.service 2>&1) || status=1
[ -z "$report" ] || { echo "$report"; fail "systemd-analyze verify reports the above"; }
[ $status -eq 0 ] && echo "the units verify; their settings and options exist"
exit $status
