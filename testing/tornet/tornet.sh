#!/usr/bin/env bash
# A private Tor network on 127.0.0.1 that needs no outside connection: three
# directory authorities (also relays), a few relays, an onion service in front
# of the server double, and a bridge relay that speaks obfs4 through obfs4proxy.
#
#   tornet.sh up DIR [--double PROGRAM] [--double-arg ARG]... [--relays N]
#                    [--base-port P] [--keys KEPT] [--ready-limit S] [--limit S]
#       Builds the network in DIR (made if missing, must be empty) and prints
#       "ready" on standard output once clients can use it. It then stays until
#       its standard input ends, it gets SIGTERM or SIGINT, or --limit seconds
#       (default 900; 0 for none) have passed, and stops everything it started. A network
#       that is not ready within --ready-limit seconds (default 240) is stopped
#       and the run fails with the end of each program's log. While it waits
#       it says what for, at least every 10 s.
#       --keys KEPT keeps the identities of the authorities, relays and bridge
#       (and their ports) in the folder KEPT between runs, so that a next run
#       takes them instead of making them anew. The onion service's key is
#       always new, and so is everything else the programs keep.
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

# When the script last spoke: the waits keep silence under PROGRESS_EVERY
# across one another, not only within each.
TOLD=$SECONDS
say() {
  TOLD=$SECONDS
  printf 'tornet: %s\n' "$*" >&2
}
die() {
  say "$*"
  exit 1
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

ports_free() {
  local p
  for ((p = $1; p < $1 + $(port_count); p++)); do
    if port_in_use "$p"; then return 1; fi
  done
}

pick_base_port() {
  local tries base
  for tries in $(seq 1 40); do
    # Below the ephemeral range (32768 up), where only listeners take ports.
    base=$((10000 + (RANDOM % 2200) * 10))
    if ports_free "$base"; then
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

# The identities of the authorities and the bridge, made at once: each is a
# second or two of key generation. Each maker leaves a mark of how it ended.
make_identities() {
  local i
  for ((i = 0; i < AUTHORITIES; i++)); do
    make_identity "auth$i" make_authority_keys "$i" $((BASE + i * 2 + 1)) &
  done
  make_identity bridge true &
  wait_for "$((ready_end - SECONDS))" "the network's identities" identities_made
}

# make_identity NAME STEP...: the STEP, then NAME's relay identity.
make_identity() {
  local name=$1 orport
  shift
  if [ "$name" = bridge ]; then orport=$BRIDGE_ORPORT; else orport=$((BASE + ${name#auth} * 2)); fi
  # Each in a subshell of its own: a step that fails ends it with `die`.
  if ("$@") && (relay_fingerprint "$name" "$orport" >/dev/null); then
    touch "$DIR/.made-$name"
  else
    touch "$DIR/.failed-$name"
  fi
}

identities_made() {
  local i
  if compgen -G "$DIR/.failed-*" >/dev/null; then die "the network's identities could not be made"; fi
  for ((i = 0; i < AUTHORITIES; i++)); do [ -e "$DIR/.made-auth$i" ] || return 1; done
  [ -e "$DIR/.made-bridge" ]
}

write_authorities() {
  local i orport dirport v3ident fp
  : >"$DIR/client.torrc"
  echo "TestingTorNetwork 1" >>"$DIR/client.torrc"
  for ((i = 0; i < AUTHORITIES; i++)); do
    orport=$((BASE + i * 2))
    dirport=$((BASE + i * 2 + 1))
    fp=$(awk '{print $2}' "$DIR/auth$i/fingerprint" 2>/dev/null)
    v3ident=$(awk '/^fingerprint /{print $2}' "$DIR/auth$i/keys/authority_certificate")
    [ -n "$fp" ] && [ -n "$v3ident" ] || die "no identity for auth$i"
    echo "DirAuthority auth$i orport=$orport no-v2 v3ident=$v3ident 127.0.0.1:$dirport $fp" >>"$DIR/client.torrc"
  done
}

# The programs whose identities a kept set holds, and what of each is kept:
# the keys, the fingerprint beside them and, for the bridge, obfs4proxy's
# state (its key and the line clients use).
kept_names() {
  local i
  for ((i = 0; i < AUTHORITIES; i++)); do echo "auth$i"; done
  for ((i = 0; i < RELAYS; i++)); do echo "relay$i"; done
  echo bridge
}

# Whether KEPT holds a whole set for this network's shape whose ports are
# free now and whose authority certificates outlast the next day.
kept_usable() {
  local name base expires i
  [ -s "$KEPT/shape" ] && [ "$(cat "$KEPT/shape")" = "$AUTHORITIES $RELAYS" ] || return 1
  base=$(cat "$KEPT/base-port" 2>/dev/null) || return 1
  [[ $base =~ ^[0-9]+$ ]] || return 1
  for name in $(kept_names); do [ -d "$KEPT/$name/keys" ] || return 1; done
  [ -s "$KEPT/bridge/pt_state/obfs4_bridgeline.txt" ] && [ -s "$KEPT/bridge/fingerprint" ] || return 1
  for ((i = 0; i < AUTHORITIES; i++)); do
    [ -s "$KEPT/auth$i/fingerprint" ] || return 1
    expires=$(sed -n 's/^dir-key-expires //p' "$KEPT/auth$i/keys/authority_certificate" 2>/dev/null)
    [ -n "$expires" ] && [ "$(date -u -d "$expires" +%s 2>/dev/null || echo 0)" -gt $(($(date +%s) + 86400)) ] || return 1
  done
  ports_free "$base" || return 1
  echo "$base"
}

take_kept() {
  local name
  for name in $(kept_names); do
    mkdir -p "$DIR/$name"
    chmod 700 "$DIR/$name"
    cp -a "$KEPT/$name/." "$DIR/$name/"
  done
}

# Kept for the next run once this one is ready: by then every relay has made
# its keys. Written beside the old set and swapped in, so that a run stopped
# half-way leaves a whole set or none.
keep_identities() {
  local name new="$KEPT.new"
  rm -rf "$new"
  mkdir -p -m 700 "$new"
  for name in $(kept_names); do
    mkdir -p "$new/$name"
    cp -a "$DIR/$name/keys" "$new/$name/"
    if [ -f "$DIR/$name/fingerprint" ]; then cp -a "$DIR/$name/fingerprint" "$new/$name/"; fi
  done
  mkdir -p "$new/bridge/pt_state"
  cp -a "$DIR/bridge/pt_state/obfs4_state.json" "$DIR/bridge/pt_state/obfs4_bridgeline.txt" "$new/bridge/pt_state/"
  echo "$BASE" >"$new/base-port"
  echo "$AUTHORITIES $RELAYS" >"$new/shape"
  rm -rf "$KEPT"
  mv "$new" "$KEPT"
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
  # Short voting rounds: the first consensus comes within seconds instead of
  # tor's usual half hour. The first rounds are as short as tor allows (the
  # two delays and a second); later ones leave room for a busy machine.
  cat <<EOF
DirPort 127.0.0.1:$((BASE + i * 2 + 1))
AuthoritativeDirectory 1
V3AuthoritativeDirectory 1
V3AuthVotingInterval 10
V3AuthVoteDelay 2
V3AuthDistDelay 2
TestingV3AuthInitialVotingInterval 5
TestingV3AuthInitialVoteDelay 2
TestingV3AuthInitialDistDelay 2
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
# program has ended. Every 10 s it says what it still waits for.
# Whole seconds: a gap may run a second over, so speak a little early.
PROGRESS_EVERY=8
wait_for() {
  local limit=$1 what=$2 end pid began=$SECONDS
  shift 2
  end=$((SECONDS + limit))
  until "$@"; do
    if [ $((SECONDS - TOLD)) -ge "$PROGRESS_EVERY" ]; then
      say "waiting for $what ($((SECONDS - began)) s so far, $((SECONDS - T0)) s since the start)"
    fi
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

hup_relays() {
  local pid name began
  while read -r pid name began; do
    if [[ $name == relay* ]]; then kill -HUP "$pid" 2>/dev/null || true; fi
  done <"$DIR/pids"
}

bootstrapped() { grep -q 'Bootstrapped 100%' "$DIR/$1/notice.log" 2>/dev/null; }
# Each relay holds the consensus and the descriptors of every other router
# it lists (a relay fetches all but its own), and so can serve them as a
# directory cache. A client that finds one missing asks again only after 10 s.
relays_hold_the_directory() {
  local i n
  for ((i = 0; i < RELAYS; i++)); do
    [ -s "$DIR/relay$i/cached-microdesc-consensus" ] || return 1
    n=$(cat "$DIR/relay$i"/cached-microdescs* 2>/dev/null | grep -c '^onion-key' || true)
    [ "${n:-0}" -ge $((AUTHORITIES + RELAYS - 1)) ] || return 1
  done
}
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
  # The network's keys and logs are for this user alone.
  umask 077
  DOUBLE=""
  KEPT=""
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
      --keys) KEPT=$2; shift 2 ;;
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
  local kept_base="" identities=made
  if [ -n "$KEPT" ]; then
    mkdir -p -m 700 "$(dirname "$KEPT")"
    KEPT=$(cd "$(dirname "$KEPT")" && pwd)/$(basename "$KEPT")
    if [ -z "$BASE" ]; then kept_base=$(kept_usable) || kept_base=""; fi
  fi
  if [ -n "$kept_base" ]; then BASE=$kept_base; identities=kept; fi
  [ -n "$BASE" ] || BASE=$(pick_base_port)
  BRIDGE_ORPORT=$((BASE + AUTHORITIES * 2 + RELAYS))
  BRIDGE_OBFS4_PORT=$((BRIDGE_ORPORT + 1))
  echo "$$ $(start_time "$$")" >"$DIR/script.pid"
  trap stop_started EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  T0=$SECONDS
  local t0=$SECONDS i
  # One deadline for the whole way to ready.
  ready_end=$((t0 + ready_limit))

  : >"$DIR/empty.torrc"
  if [ "$identities" = kept ]; then
    say "identities kept from the last run (ports from $BASE)"
    take_kept
  else
    say "making the network's identities (ports from $BASE)"
    make_identities
  fi
  write_authorities
  for ((i = 0; i < AUTHORITIES; i++)); do authority_torrc "$i" >"$DIR/auth$i/torrc"; done
  for ((i = 0; i < RELAYS; i++)); do
    mkdir -p "$DIR/relay$i"
    chmod 700 "$DIR/relay$i"
    relay_torrc "relay$i" $((BASE + AUTHORITIES * 2 + i)) >"$DIR/relay$i/torrc"
  done
  local bridge_fp
  bridge_fp=$(awk '{print $2}' "$DIR/bridge/fingerprint")
  [ -n "$bridge_fp" ] || die "no identity for the bridge"
  bridge_torrc >"$DIR/bridge/torrc"

  say "starting the authorities and $RELAYS relays after $((SECONDS - t0)) s"
  for ((i = 0; i < AUTHORITIES; i++)); do start_tor "auth$i"; done
  for ((i = 0; i < RELAYS; i++)); do start_tor "relay$i"; done

  {
    echo "BASE_PORT=$BASE"
  } >"$DIR/network.env"
  if [ -n "$DOUBLE" ]; then
    start double "$DOUBLE" "${double_args[@]}"
    wait_for 20 "the server double's ports" double_listening
  fi

  wait_for "$((ready_end - SECONDS))" "the authorities' first consensus that lists every relay" consensus_lists_all
  say "consensus after $((SECONDS - t0)) s"
  # The relays were turned away while there was none, and tor waits longer
  # after each try: a HUP has them fetch it now. The bridge and the service
  # start only now, for the same reason (neither is listed in the consensus),
  # and once the relays can hand the directory on: a cache that has nothing
  # yet to give them would make them wait their next try too.
  hup_relays
  wait_for "$((ready_end - SECONDS))" "the relays' copies of the consensus" relays_hold_the_directory
  start_tor bridge
  if [ -n "$DOUBLE" ]; then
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
  if [ -n "$KEPT" ] && [ "$identities" = made ]; then keep_identities; fi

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
