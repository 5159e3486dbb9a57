#!/usr/bin/env bash
# deployment_test.sh MODE FOLLOWER_PROGRAM LEADER_PROGRAM CLIENT_PROGRAM
#
# The service as two operators run it: each makes its own certificates
# (deploy/make-test-certificates), they swap authorities, the follower's
# operator starts the follower with the command line of its unit
# (deploy/posting-follower.service) and publishes the fingerprint that
# `posting_follower --fingerprint` prints, the leader's operator starts the
# leader with its unit's command line, each with a state folder of its own,
# and clients pin that fingerprint. Three clients post over two rounds and
# read every post back; then the follower is restarted, keeps its
# fingerprint, and serves a second leader session. MODE:
#
#   loopback      the follower on 127.0.0.2, the leader on 127.0.0.1
#   delayed-link  the follower and the leader in network namespaces of their
#                 own, joined by a link that delays each direction by 20 ms
#                 (needs root; status 77, skipped, when it cannot be made,
#                 except in CI, where it fails)
#
# Everything it starts (servers, clients, namespaces, the link) is stopped
# and removed when it ends, however it ends.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/scripts/lib/deployment.bash"
source "$root/scripts/lib/netns_link.bash"
mode=$1 follower_program=$2 leader_program=$3 client_program=$4
delay_ms=20

work=$(mktemp -d /tmp/posting-deployment-XXXXXX)
client_pids=()
cleanup() {
  local pid
  for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  stop_servers
  link_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

case $mode in
  loopback)
    follower_host=127.0.0.2 leader_host=127.0.0.1 follower_port=0
    ;;
  delayed-link)
    if ! link_possible; then
      [ -z "${CI:-}" ] || [ "$(id -u)" -ne 0 ] || { echo "FAIL: CI runs as root, so this test must run"; exit 1; }
      echo "skipped: the delayed link needs network namespaces"
      exit 77
    fi
    link_up "$work" "$delay_ms"
    round_trip=$(link_round_trip_ms 5)
    echo "link between the namespaces: $delay_ms ms each way, round trip measured $round_trip ms"
    # A round trip crosses the filter twice; one shorter than that (with a
    # tenth for the filter's clock) means frames went around it.
    awk -v rtt="$round_trip" -v d="$delay_ms" 'BEGIN { exit !(rtt >= 2 * d * 0.9) }' ||
      { echo "FAIL: the link does not delay (round trip $round_trip ms)"; exit 1; }
    follower_host=$LINK_FOLLOWER_ADDRESS leader_host=$LINK_LEADER_ADDRESS follower_port=4442
    ;;
  *) echo "no mode $mode" >&2; exit 2 ;;
esac
# What runs a program on each side: the programs themselves on loopback,
# ip netns exec across the link.
on_follower=("${link_on_follower[@]}") on_leader=("${link_on_leader[@]}")

# Each operator's certificates, made on its own side; the authorities are
# swapped, and the leader's goes to the clients.
follower_etc=$work/follower-operator/etc leader_etc=$work/leader-operator/etc
mkdir -p "$work/follower-operator" "$work/leader-operator"
operator_certificates "$follower_etc" "$follower_host" "$leader_etc" "$leader_host"
cp "$leader_etc/authority.pem" "$work/leader-authority.pem"

# The state folders, as systemd makes them (StateDirectoryMode=0700).
follower_state=$work/follower-operator/state leader_state=$work/leader-operator/state
mkdir -m 0700 "$follower_state" "$leader_state"
cat >"$work/follower-operator/posting-follower.env" <<EOF
LISTEN=$follower_host:$follower_port
ROWS=65536
DATA_LEN=256
THREADS=2
MIN_WRITERS=2
EXTRA_OPTIONS=
EOF

# start_follower N: the follower's Nth start, its output in follower-N.log.
start_follower() {
  follower_log=$work/follower-$1.log
  unit_command "$root/deploy/posting-follower.service" "$work/follower-operator/posting-follower.env" \
    "$follower_etc" "$follower_state" "$follower_program"
  start_server follower "$follower_log" "${on_follower[@]}" "${command_line[@]}"
  follower_endpoint=$(wait_for_line follower "$follower_log" '^listening \(.*\)$')
  follower_port=${follower_endpoint##*:}
}

fingerprint() {
  "${on_follower[@]}" "$follower_program" --fingerprint --state "$follower_state"
}

# run_session N: the leader's operator starts a leader for one session of
# two rounds, and N clients post two lines each and read them back.
run_session() {
  local clients=$1
  cat >"$work/leader-operator/posting-leader.env" <<EOF
FOLLOWER=$follower_host:$follower_port
LISTEN=$leader_host:0
ROUNDS=2
WRITES=1
ROWS=65536
DATA_LEN=256
THREADS=2
MIN_WRITERS=2
TOPICS=["news","sport"]
EXTRA_OPTIONS=--clients $clients --admission-seconds 20
EOF
  unit_command "$root/deploy/posting-leader.service" "$work/leader-operator/posting-leader.env" \
    "$leader_etc" "$leader_state" "$leader_program"
  start_server leader "$work/leader-$session.log" "${on_leader[@]}" "${command_line[@]}"
  local port
  port=$(wait_for_line leader "$work/leader-$session.log" '^port \([0-9]*\)$')

  client_pids=()
  local i
  for i in $(seq "$clients"); do
    printf 'news: post %s from client %s\nsport: another from client %s\n' "$session" "$i" "$i" >"$work/client$i.in"
    "${on_leader[@]}" env LEADER_ENDPOINT="$leader_host:$port" LEADER_CA_FILE="$work/leader-authority.pem" \
      FOLLOWER_KEYS_FILE="$work/follower.pins" timeout 60 "$client_program" 1 256 1 65536 \
      <"$work/client$i.in" >"$work/client$i.out" 2>&1 &
    client_pids+=($!)
  done
  for i in $(seq "$clients"); do
    wait "${client_pids[$((i - 1))]}" || fail "client $i of session $session ended with status $?"
    check_client_read_back "$i"
  done
  client_pids=()
  wait_server leader || fail "the leader of session $session ended with status $?"
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Both posts of client I accepted and read back, nothing lost.
check_client_read_back() {
  local i=$1 n before=$failures
  for n in 1 2; do
    grep -q "^post $n: accepted in round " "$work/client$i.out" ||
      fail "client $i's post $n was not accepted"
  done
  grep -q "^read round [0-9]*, news: post $session from client $i$" "$work/client$i.out" ||
    fail "client $i did not read its post back"
  if grep -Eq '^post [0-9]+: (lost|missing|outcome unknown|not posted)' "$work/client$i.out"; then
    fail "client $i lost a post"
  fi
  [ $failures -eq $before ] || { echo "client $i's output:"; sed 's/^/    /' "$work/client$i.out"; }
}

start_follower 1
fingerprint >"$work/follower.pins"
echo "the follower listens on $follower_endpoint; its fingerprint: $(cat "$work/follower.pins")"
session=1
run_session 3

# The follower outlives its leader; restarted on its state folder it keeps
# its key, so the pins the clients hold still serve.
running "${server_pids[follower]}" || fail "the follower ended with its leader"
stop_server follower || fail "the follower ended with status $? on SIGTERM"
start_follower 2
[ "$(fingerprint)" = "$(cat "$work/follower.pins")" ] || fail "the restarted follower has another fingerprint"
session=2
run_session 2
stop_server follower || fail "the restarted follower ended with status $? on SIGTERM"

if [ $failures -ne 0 ]; then
  for log in "$work"/*.log; do
    echo "== $(basename "$log" .log):"
    sed 's/^/    /' "$log"
  done
else
  echo "deployment ($mode) served every client, before and after the follower's restart"
fi
[ $failures -eq 0 ]
