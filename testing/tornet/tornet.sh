#!/usr/bin/env bash
# A private Tor network on 127.0.0.1 that needs no outside connection: three
# directory authorities (also relays), a few relays, an onion service in front
# of the server double, and a bridge relay that speaks obfs4 through obfs4proxy.
#
#   tornet.sh up DIR [--double PROGRAM] [--double-arg ARG]... [--relays N]
#                    [--base-port P] [--ready-limit S] [--limit S]
#       Builds the network in DIR (made if missing, must be empty) and prints
#       "ready" on standard output once clients can use it. It then stays until
#       its standard input ends, it gets SIGTERM or SIGINT, or --limit seconds
#       (default 900; 0 for none) have passed, and stops everything it started. A network
#       that is not ready within --ready-limit seconds (default 240) is stopped
#       and the run fails with the end of each program's log.
#   tornet.sh stop DIR
#       Stops an `up` in DIR from another shell, with everything it started.
#
# For clients, DIR holds:
#   client.torrc   the options a client of this network needs, one per line
#                  ("Name value"): TestingTorNetwork and the authorities
#   network.env    ONION (the service's name without ".onion"), BRIDGE (an
#                  obfs4 bridge line without the "Bridge" word), PINS (the
#                  double's link pins), DOUBLE_PORT_<service port>
#   */notice.log   each program's log
#
# Nothing outlives the script: every program is started with a parent-death
# signal and each tor also watches this script's process id, so even a kill -9
# of the script takes the network down.
set -euo pipefail

TOR=${TOR:-$(command -v tor || echo /usr/bin/tor)}
TOR_GENCERT=${TOR_GENCERT:-$(command -v tor-gencert || echo /usr/bin/tor-gencert)}
OBFS4PROXY=${OBFS4PROXY:-$(command -v obfs4proxy || echo /usr/bin/obfs4proxy)}

AUTHORITIES=3
# Ports from the base: the authorities' OR and Dir ports, then one OR port per
# relay, then the bridge's OR port and its obfs4 port.
port_count() { echo $((AUTHORITIES * 2 + RELAYS + 2)); }

say() { printf 'tornet: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 1
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pick_base_port() {
  local tries base p free
  for tries in $(seq 1 40); do
    # Below the ephemeral range (32768 up), where only listeners take ports.
    base=$((10000 + (RANDOM % 2200) * 10))
    free=1
    for ((p = base; p < base + $(port_count); p++)); do
      if port_in_use "$p"; then
        free=0
        break
      fi
    done
    if [ "$free" = 1 ]; then
      echo "$base"
      return
    fi
  done
  die "no free range of $(port_count) ports on 127.0.0.1"
}

# ---------------------------------------------------------------------------
# Starting and stopping programs

started=()

# start NAME PROGRAM ARGS...: runs PROGRAM in the background; its standard
# output and error go to DIR/NAME/output.
start() {
  local name=$1
  shift
  mkdir -p "$DIR/$name"
  # setpriv execs the program, so $! is the program itself; the parent-death
  # signal covers a script that is killed without running its trap.
  setpriv --pdeathsig KILL -- "$@" </dev/null >"$DIR/$name/output" 2>&1 &
  started+=("$!")
  echo "$! $name $(start_time "$!")" >>"$DIR/pids"
}

# Field N of /proc/PID/stat counted after the command name, which may itself
# hold spaces and parentheses.
stat_field() { awk -v n="$2" '{sub(/^.*\) /, ""); print $n}' "/proc/$1/stat" 2>/dev/null; }

# When a process began, in clock ticks after boot: with its id it names the
# process for good, even once the id is reused.
start_time() { stat_field "$1" 20 || echo 0; }

start_tor() {
  local name=$1
  start "$name" "$TOR" -f "$DIR/$name/torrc" --defaults-torrc "$DIR/empty.torrc" __OwningControllerProcess "$$"
}

# Whether the process still runs: one that has ended but is not reaped yet
# (a zombie) answers kill -0 as if it ran.
running() {
  local state
  state=$(stat_field "$1" 1) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Runs inside the exit trap, where a `return` would end the trap itself: the
# loops run to their end instead. A program sent KILL is not gone until the
# kernel has ended it, so that is waited for too; then this script's own
# children are reaped.
stop_pids() {
  local pid alive=1 i
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for ((i = 0; i < 100 && alive; i++)); do
    if [ "$i" = 50 ]; then
      for pid in "$@"; do kill -KILL "$pid" 2>/dev/null || true; done
    fi
    alive=0
    for pid in "$@"; do
      if running "$pid"; then alive=1; fi
    done
    if [ "$alive" = 1 ]; then sleep 0.1; fi
  done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

stop_started() {
  trap - EXIT INT TERM
  if [ "${#started[@]}" -gt 0 ]; then
    stop_pids "${started[@]}"
    say "stopped ${#started[@]} programs"
  fi
}

show_logs() {
  local log
  for log in "$DIR"/*/notice.log "$DIR"/*/output; do
    [ -s "$log" ] || continue
    say "--- ${log#"$DIR"/}"
    tail -n 8 "$log" >&2
  done
}

# ---------------------------------------------------------------------------
# Configuration

common_torrc() {
  local name=$1
  cat <<EOF
TestingTorNetwork 1
DataDirectory $DIR/$name
Log notice file $DIR/$name/notice.log
SafeLogging 0
RunAsDaemon 0
ShutdownWaitLength 0
SocksPort 0
$(cat "$DIR/client.torrc" | grep '^DirAuthority')
EOF
}

make_authority_keys() {
  local i=$1 dirport=$2 folder="$DIR/auth$i"
  mkdir -p "$folder/keys"
  chmod 700 "$folder"
  # An empty passphrase leaves the identity key unencrypted.
  echo "" | "$TOR_GENCERT" --create-identity-key --passphrase-fd 0 -m 12 -a "127.0.0.1:$dirport" \
    -i "$folder/keys/authority_identity_key" -s "$folder/keys/authority_signing_key" \
    -c "$folder/keys/authority_certificate" >"$folder/gencert.log" 2>&1 ||
    die "tor-gencert failed for auth$i: $(tail -n 3 "$folder/gencert.log")"
}

# The relay identity of a data folder, made now if it has none.
relay_fingerprint() {
  local name=$1 orport=$2 folder="$DIR/$1"
  mkdir -p "$folder"
  chmod 700 "$folder"
  : >"$DIR/empty.torrc"
  "$TOR" --list-fingerprint -f "$DIR/empty.torrc" --defaults-torrc "$DIR/empty.torrc" --DataDirectory "$folder" \
    --ORPort "127.0.0.1:$orport" --Nickname "$name" --Address 127.0.0.1 --Log "err stderr" \
    >"$folder/fingerprint.log" 2>&1 || die "tor --list-fingerprint failed for $name: $(tail -n 3 "$folder/fingerprint.log")"
  awk '{print $2}' "$folder/fingerprint"
}

write_authorities() {
  local i orport dirport v3ident fp
  : >"$DIR/client.torrc"
  echo "TestingTorNetwork 1" >>"$DIR/client.torrc"
  for ((i = 0; i < AUTHORITIES; i++)); do
    orport=$((BASE + i * 2))
    dirport=$((BASE + i * 2 + 1))
    make_authority_keys "$i" "$dirport"
    fp=$(relay_fingerprint "auth$i" "$orport")
    v3ident=$(awk '/^fingerprint /{print $2}' "$DIR/auth$i/keys/authority_certificate")
    [ -n "$fp" ] && [ -n "$v3ident" ] || die "no identity for auth$i"
    echo "DirAuthority auth$i orport=$orport no-v2 v3ident=$v3ident 127.0.0.1:$dirport $fp" >>"$DIR/client.torrc"
  done
}

relay_torrc() {
  local name=$1 orport=$2
  common_torrc "$name"
  cat <<EOF
Nickname $name
ContactInfo $name@tornet.invalid
Address 127.0.0.1
ORPort 127.0.0.1:$orport
AssumeReachable 1
ExitRelay 0
ExitPolicy reject *:*
EOF
}

authority_torrc() {
  local i=$1
  relay_torrc "auth$i" $((BASE + i * 2))
  # Short voting rounds: the first consensus comes within a minute instead of
  # tor's usual half hour.
  cat <<EOF
DirPort 127.0.0.1:$((BASE + i * 2 + 1))
AuthoritativeDirectory 1
V3AuthoritativeDirectory 1
V3AuthVotingInterval 20
V3AuthVoteDelay 4
V3AuthDistDelay 4
TestingV3AuthInitialVotingInterval 20
TestingV3AuthInitialVoteDelay 4
TestingV3AuthInitialDistDelay 4
TestingDirAuthVoteGuard *
TestingDirAuthVoteHSDir *
AuthDirMaxServersPerAddr 0
EOF
}

bridge_torrc() {
  common_torrc bridge
  cat <<EOF
Nickname bridge
ContactInfo bridge@tornet.invalid
Address 127.0.0.1
ORPort 127.0.0.1:$BRIDGE_ORPORT
AssumeReachable 1
BridgeRelay 1
BridgeDistribution none
PublishServerDescriptor 0
ExitRelay 0
ExitPolicy reject *:*
ExtORPort auto
ServerTransportPlugin obfs4 exec $OBFS4PROXY
ServerTransportListenAddr obfs4 127.0.0.1:$BRIDGE_OBFS4_PORT
EOF
}

service_torrc() {
  common_torrc service
  # Its uploads of the descriptor show only at info level.
  echo "Log [rend]info file $DIR/service/rend.log"
  echo "HiddenServiceDir $DIR/service/onion"
  local line
  while read -r line; do
    set -- $line
    [ "$1" = port ] && echo "HiddenServicePort $2 $3"
  done <"$DIR/double/output"
}

# ---------------------------------------------------------------------------
# Waiting

# wait_for SECONDS WHAT COMMAND...: runs COMMAND every half second until it
# succeeds; fails the run after SECONDS (at least one try), or at once when a
# program has ended.
wait_for() {
  local limit=$1 what=$2 end pid
  shift 2
  end=$((SECONDS + limit))
  until "$@"; do
    for pid in "${started[@]}"; do
      if ! running "$pid"; then
        show_logs
        die "$(awk -v p="$pid" '$1 == p {print $2}' "$DIR/pids") ended while waiting for $what"
      fi
    done
    if [ "$SECONDS" -ge "$end" ]; then
      show_logs
      die "$what did not happen within $limit s"
    fi
    sleep 0.5
  done
}

consensus_lists_all() {
  local want=$((AUTHORITIES + RELAYS)) i n
  for ((i = 0; i < AUTHORITIES; i++)); do
    n=$(grep -c '^r ' "$DIR/auth$i/cached-microdesc-consensus" 2>/dev/null || true)
    [ "${n:-0}" -ge "$want" ] || return 1
  done
}

bootstrapped() { grep -q 'Bootstrapped 100%' "$DIR/$1/notice.log" 2>/dev/null; }
double_listening() { grep -q '^port 9163 ' "$DIR/double/output" 2>/dev/null; }
bridge_line_written() { [ -s "$DIR/bridge/pt_state/obfs4_bridgeline.txt" ]; }
service_named() { [ -s "$DIR/service/onion/hostname" ]; }
# A client that asks before the descriptor is out finds none, and tor does not
# ask the same directories again for a long while.
descriptor_stored() {
  local n
  n=$(grep -c 'Uploaded hidden service descriptor (status 200' "$DIR/service/rend.log" 2>/dev/null || true)
  [ "${n:-0}" -ge $((AUTHORITIES + RELAYS)) ]
}

# ---------------------------------------------------------------------------
# Commands

up() {
  DOUBLE=""
  local double_args=()
  RELAYS=3
  BASE=""
  local ready_limit=240 limit=900
  while [ $# -gt 0 ]; do
    case $1 in
      --double) DOUBLE=$2; shift 2 ;;
      --double-arg) double_args+=("$2"); shift 2 ;;
      --relays) RELAYS=$2; shift 2 ;;
      --base-port) BASE=$2; shift 2 ;;
      --ready-limit) ready_limit=$2; shift 2 ;;
      --limit) limit=$2; shift 2 ;;
      *) die "unknown option $1" ;;
    esac
  done
  [ -x "$TOR" ] || die "no tor program at $TOR"
  [ -x "$OBFS4PROXY" ] || die "no obfs4proxy at $OBFS4PROXY"
  mkdir -p "$DIR"
  DIR=$(cd "$DIR" && pwd)
  [ -z "$(ls -A "$DIR")" ] || die "$DIR is not empty"
  [ -n "$BASE" ] || BASE=$(pick_base_port)
  BRIDGE_ORPORT=$((BASE + AUTHORITIES * 2 + RELAYS))
  BRIDGE_OBFS4_PORT=$((BRIDGE_ORPORT + 1))
  echo "$$ $(start_time "$$")" >"$DIR/script.pid"
  trap stop_started EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  local t0=$SECONDS i
  # One deadline for the whole way to ready.
  ready_end=$((t0 + ready_limit))

  say "keys (ports from $BASE)"
  write_authorities
  for ((i = 0; i < AUTHORITIES; i++)); do authority_torrc "$i" >"$DIR/auth$i/torrc"; done
  for ((i = 0; i < RELAYS; i++)); do
    mkdir -p "$DIR/relay$i"
    chmod 700 "$DIR/relay$i"
    relay_torrc "relay$i" $((BASE + AUTHORITIES * 2 + i)) >"$DIR/relay$i/torrc"
  done
  mkdir -p "$DIR/bridge"
  chmod 700 "$DIR/bridge"
  local bridge_fp
  bridge_fp=$(relay_fingerprint bridge "$BRIDGE_ORPORT")
  bridge_torrc >"$DIR/bridge/torrc"

  say "starting the authorities, $RELAYS relays and the bridge"
  for ((i = 0; i < AUTHORITIES; i++)); do start_tor "auth$i"; done
  for ((i = 0; i < RELAYS; i++)); do start_tor "relay$i"; done
  start_tor bridge

  {
    echo "BASE_PORT=$BASE"
  } >"$DIR/network.env"
  if [ -n "$DOUBLE" ]; then
    start double "$DOUBLE" "${double_args[@]}"
    wait_for 20 "the server double's ports" double_listening
    mkdir -p "$DIR/service"
    chmod 700 "$DIR/service"
    service_torrc >"$DIR/service/torrc"
    start_tor service
    wait_for 20 "the onion service's name" service_named
    {
      echo "ONION=$(sed 's/\.onion$//' "$DIR/service/onion/hostname")"
      awk '$1 == "pins" {print "PINS=" $2}' "$DIR/double/output"
      awk '$1 == "port" {split($3, a, ":"); print "DOUBLE_PORT_" $2 "=" a[2]}' "$DIR/double/output"
    } >>"$DIR/network.env"
  fi

  wait_for "$((ready_end - SECONDS))" "a consensus that lists every relay" consensus_lists_all
  say "consensus after $((SECONDS - t0)) s"
  wait_for "$((ready_end - SECONDS))" "the bridge's obfs4 line" bridge_line_written
  wait_for "$((ready_end - SECONDS))" "the bridge's bootstrap" bootstrapped bridge
  local cert
  cert=$(grep -o 'cert=[^ ]* iat-mode=[0-9]' "$DIR/bridge/pt_state/obfs4_bridgeline.txt" | head -n 1)
  [ -n "$cert" ] || die "the bridge line file has no cert"
  echo "BRIDGE=obfs4 127.0.0.1:$BRIDGE_OBFS4_PORT $bridge_fp $cert" >>"$DIR/network.env"
  if [ -n "$DOUBLE" ]; then
    wait_for "$((ready_end - SECONDS))" "the onion service's bootstrap" bootstrapped service
    wait_for "$((ready_end - SECONDS))" "the onion service's descriptor on its directories" descriptor_stored
  fi
  say "ready after $((SECONDS - t0)) s"
  echo ready

  # Until our input ends (the test that started us has finished or died), a
  # signal, or the limit.
  local end=$((t0 + limit)) line rc
  while :; do
    rc=0
    read -r -t 1 line || rc=$?
    if [ "$rc" = 0 ]; then continue; fi
    # Above 128: only the second has passed.
    if [ "$rc" -le 128 ]; then break; fi
    if [ "$limit" -gt 0 ] && [ "$SECONDS" -ge "$end" ]; then
      say "stopping: $limit s have passed"
      break
    fi
  done
}

stop_recorded() {
  [ -f "$DIR/pids" ] || die "$DIR has no record of started programs"
  local pids=() pid name began i
  if read -r pid began <"$DIR/script.pid" && [ "$(start_time "$pid")" = "$began" ]; then
    # The script stops its own programs on its way out.
    kill -TERM "$pid"
    for i in $(seq 1 100); do
      [ "$(start_time "$pid")" = "$began" ] || break
      sleep 0.1
    done
  fi
  while read -r pid name began; do
    # Only a process that is still the one we started.
    if [ "$began" != 0 ] && [ "$(start_time "$pid")" = "$began" ]; then pids+=("$pid"); fi
  done <"$DIR/pids"
  [ "${#pids[@]}" -gt 0 ] && stop_pids "${pids[@]}"
  say "stopped ${#pids[@]} programs"
}

main() {
  case ${1:-} in
    up)
      [ $# -ge 2 ] || die "usage: tornet.sh up DIR [options]"
      DIR=$2
      shift 2
      up "$@"
      ;;
    stop)
      [ $# -eq 2 ] || die "usage: tornet.sh stop DIR"
      DIR=$(cd "$2" && pwd)
      stop_recorded
      ;;
    *)
      die "usage: tornet.sh up DIR [options] | tornet.sh stop DIR"
      ;;
  esac
}

# On one line, so that bash has read all it runs before it starts: an edit of
# this file while a network is up cannot reach the running script.
main "$@"; exit
