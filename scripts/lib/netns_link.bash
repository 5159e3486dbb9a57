# Two network namespaces, the leader's and the follower's, joined by one
# Ethernet link with a delay: a tap device in each, a VDE hub on the leader's
# tap and a wirefilter between the hub and the follower's tap that holds every
# frame for the delay in each direction (this kernel has no netem). Sourced by
# the deployment test and the link-delay benchmark; needs root, iproute2 and
# vde2 (vde_switch, wirefilter).
#
#   link_up DIR DELAY_MS   makes the namespaces and the link, its files in DIR,
#                          and sets the arrays link_on_leader and
#                          link_on_follower to the command prefix that runs a
#                          program in that side's namespace (it execs the
#                          program, so $! of "${link_on_leader[@]}" PROGRAM &
#                          is the program's)
#   link_exec SIDE CMD...  runs CMD in SIDE's namespace (leader or follower)
#   link_down              stops the hub and the filter, removes the namespaces
#
# The hub and the filter read standard input from a FIFO whose only writer
# is a tail that ends with this shell: they end by themselves (end of
# input) when the shell goes, even when it is killed before link_down runs;
# the namespaces such a shell leaves are removed by the next link_up.

LINK_LEADER_ADDRESS=10.203.0.1
LINK_FOLLOWER_ADDRESS=10.203.0.2
link_leader_ns=""
link_follower_ns=""
link_pids=()
link_on_leader=()
link_on_follower=()

# Status 0 when this shell can make network namespaces and run vde2, with
# the reason on standard error otherwise.
link_possible() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root: no network namespaces" >&2
    return 1
  fi
  local tool
  for tool in ip vde_switch wirefilter ping; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup installs it)" >&2; return 1; }
  done
  local probe="dpf-probe-$$"
  ip netns add "$probe" 2>/dev/null || { echo "network namespaces cannot be made here" >&2; return 1; }
  ip netns del "$probe"
}

link_up() {
  local dir=$1 delay_ms=$2
  link_remove_orphans
  link_leader_ns="dpf-leader-$$"
  link_follower_ns="dpf-follower-$$"
  ip netns add "$link_leader_ns" || return 1
  ip netns add "$link_follower_ns" || return 1
  link_on_leader=(ip netns exec "$link_leader_ns")
  link_on_follower=(ip netns exec "$link_follower_ns")
  link_add_tap "$link_leader_ns" tap-leader "$LINK_LEADER_ADDRESS" || return 1
  link_add_tap "$link_follower_ns" tap-follower "$LINK_FOLLOWER_ADDRESS" || return 1

  mkfifo "$dir/link-hold"
  tail --pid=$$ -s 0.2 -f /dev/null >"$dir/link-hold" &
  link_pids+=($!)
  "${link_on_leader[@]}" vde_switch --hub --tap tap-leader --sock "$dir/hub" \
    <"$dir/link-hold" >"$dir/hub.log" 2>&1 &
  link_pids+=($!)
  link_wait_for "hub socket" test -S "$dir/hub/ctl" || return 1
  "${link_on_follower[@]}" wirefilter -v "$dir/hub:tap://tap-follower" -d "$delay_ms" \
    <"$dir/link-hold" >"$dir/wirefilter.log" 2>&1 &
  link_pids+=($!)
  # The first frames also carry ARP, so the link counts as up once a ping
  # has gone through.
  link_wait_for "link" "${link_on_leader[@]}" ping -c 1 -W 1 -q "$LINK_FOLLOWER_ADDRESS" >/dev/null
}

# Namespaces left by a shell that was killed before link_down (its hub and
# filter have ended with it): those whose shell is gone.
link_remove_orphans() {
  local ns pid
  for ns in $(ip netns list | awk '{ print $1 }' | grep -E '^dpf-(leader|follower)-[0-9]+$'); do
    pid=${ns##*-}
    kill -0 "$pid" 2>/dev/null || ip netns del "$ns" 2>/dev/null || true
  done
}

link_add_tap() {
  local ns=$1 tap=$2 address=$3
  ip -n "$ns" link set lo up &&
    ip -n "$ns" tuntap add dev "$tap" mode tap &&
    ip -n "$ns" addr add "$address/24" dev "$tap" &&
    ip -n "$ns" link set "$tap" up
}

# link_wait_for WHAT CMD...: runs CMD until it succeeds, for up to 10 s.
link_wait_for() {
  local what=$1
  shift
  local _
  for _ in $(seq 100); do
    "$@" && return 0
    sleep 0.1
  done
  echo "the $what did not come up" >&2
  return 1
}

link_exec() {
  local side=$1
  shift
  case $side in
    leader) "${link_on_leader[@]}" "$@" ;;
    follower) "${link_on_follower[@]}" "$@" ;;
    *) echo "link_exec: no side $side" >&2; return 2 ;;
  esac
}

# The smallest of COUNT round trips from the leader's namespace to the
# follower's, in milliseconds (three decimals).
link_round_trip_ms() {
  local count=${1:-5}
  link_exec leader ping -c "$count" -i 0.2 -q "$LINK_FOLLOWER_ADDRESS" |
    sed -n 's|^rtt min/avg/max/mdev = \([0-9.]*\)/.*|\1|p'
}

link_down() {
  local pid
  for pid in "${link_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  link_pids=()
  local ns
  for ns in "$link_leader_ns" "$link_follower_ns"; do
    [ -z "$ns" ] || ip netns del "$ns" 2>/dev/null || true
  done
  link_leader_ns=""
  link_follower_ns=""
  link_on_leader=()
  link_on_follower=()
}
