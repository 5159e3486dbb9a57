# Runs the servers as the systemd units in deploy/ do, each operator's on
# its own: the command line is the unit's ExecStart with its settings from an
# environment file, its credentials from a folder and its state folder and
# programs where the caller says. Sourced by the deployment test and the
# link-delay benchmark.
#
#   operator_certificates FOLLOWER_DIR FOLLOWER_HOST LEADER_DIR LEADER_HOST
#       each operator's certificates (deploy/make-test-certificates) in the
#       folder its unit's credentials come from, with the other's authority
#       swapped in; clients trust LEADER_DIR/authority.pem
#   unit_command UNIT ENV_FILE CREDENTIALS STATE PROGRAM
#       sets the array command_line to UNIT's ExecStart
#   start_server NAME LOG CMD...   runs CMD in the background, output to LOG
#   wait_for_line NAME LOG PATTERN prints the first match of the sed pattern
#                                  (its \1) in LOG, waiting up to 20 s
#   stop_server NAME               SIGTERM (SIGKILL when it has not ended
#                                  10 s later); status 0 when it ended as
#                                  systemd counts a clean stop (status 0 or
#                                  by SIGTERM), its exit status otherwise
#   wait_server NAME               waits up to 20 s for it to end by itself,
#                                  then its exit status (stopped: 124)
#   stop_servers                   stops every server still running

declare -A server_pids=()
command_line=()
deployment_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

operator_certificates() {
  local follower_dir=$1 follower_host=$2 leader_dir=$3 leader_host=$4
  "$deployment_root/deploy/make-test-certificates" follower "$follower_dir" "$follower_host" >/dev/null &&
    "$deployment_root/deploy/make-test-certificates" leader "$leader_dir" "$leader_host" >/dev/null &&
    cp "$leader_dir/authority.pem" "$follower_dir/leader-authority.pem" &&
    cp "$follower_dir/authority.pem" "$leader_dir/follower-authority.pem"
}

# Expands the ExecStart of UNIT as systemd does for the few forms the units
# use: ${NAME} is one word, $NAME its value split at blanks, %d the
# credentials folder; the program and the state folder are replaced by
# PROGRAM and STATE. Anything else with $ or % is refused.
unit_command() {
  local unit=$1 env_file=$2 credentials=$3 state=$4 program=$5
  local -A settings=()
  local line name
  while IFS= read -r line; do
    [[ $line =~ ^([A-Z_]+)=(.*)$ ]] && settings[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
  done <"$env_file"
  local exec_start
  exec_start=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$unit" | sed 's/^ExecStart=//; s/\\$//' | tr '\n' ' ')
  local -a words split
  read -r -a words <<<"$exec_start"
  command_line=("$program")
  local word
  for word in "${words[@]:1}"; do
    if [[ $word =~ ^\$\{([A-Z_]+)\}$ ]]; then
      command_line+=("${settings[${BASH_REMATCH[1]}]-}")
    elif [[ $word =~ ^\$([A-Z_]+)$ ]]; then
      read -r -a split <<<"${settings[${BASH_REMATCH[1]}]-}"
      command_line+=("${split[@]}")
    elif [[ $word == %d/* ]]; then
      command_line+=("$credentials/${word#%d/}")
    elif [[ $word == /var/lib/* ]]; then
      command_line+=("$state")
    elif [[ $word == *[\$%]* ]]; then
      echo "$unit: cannot expand $word" >&2
      return 1
    else
      command_line+=("$word")
    fi
  done
}

start_server() {
  local name=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  server_pids[$name]=$!
}

wait_for_line() {
  local name=$1 log=$2 pattern=$3 found _
  for _ in $(seq 200); do
    found=$(sed -n "s/$pattern/\\1/p" "$log" | head -1)
    [ -n "$found" ] && { echo "$found"; return 0; }
    running "${server_pids[$name]}" || break
    sleep 0.1
  done
  echo "$name did not print what was awaited ($pattern); its output:" >&2
  sed 's/^/    /' "$log" >&2
  return 1
}

# Status 0 while the child PID runs (and is not a zombie, which kill -0
# would count).
running() {
  local state
  state=$(sed 's/.*) //; s/ .*//' "/proc/$1/stat" 2>/dev/null) && [ -n "$state" ] && [ "$state" != Z ]
}

stop_server() {
  local name=$1 status=0 _
  local pid=${server_pids[$name]-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    running "$pid" || break
    sleep 0.1
  done
  running "$pid" && { echo "$name did not end on SIGTERM: killed" >&2; kill -KILL "$pid"; }
  wait "$pid" || status=$?
  unset "server_pids[$name]"
  [ $status -eq $((128 + 15)) ] && return 0
  return $status
}

wait_server() {
  local name=$1 _
  for _ in $(seq 200); do
    running "${server_pids[$name]}" || break
    sleep 0.1
  done
  if running "${server_pids[$name]}"; then
    echo "$name did not end by itself" >&2
    stop_server "$name" || true
    return 124
  fi
  stop_server "$name"
}

stop_servers() {
  local name
  for name in "${!server_pids[@]}"; do
    stop_server "$name" || true
  done
}
