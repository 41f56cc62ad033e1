#!/usr/bin/env bash
# Measures the login path (nothing is asserted): touch to PAM success through
# pamtester with zvfpd, split into the daemon's share and the rest, beside a
# direct `zvfp verify`; the daemon's memory idle and after 1000 verify
# requests from 4 clients. Runs its own dbus-daemon and zvfpd on a private
# bus in a temporary folder and ends them by their pids.
#   bash tools/zvfpd/measure.sh [build folder]
set -euo pipefail
build=${1:-build}
zvfp=$build/tools/zvfp/zvfp
zvfpd=$build/tools/zvfpd/zvfpd
load=$build/tools/zvfpd/zvfpd_load
module=$(readlink -f "$build/tools/pam_zvfp/pam_zvfp.so")
policy=$(readlink -f "$(dirname "$0")/data/net.zerinfp.Daemon.conf")
dir=$(mktemp -d /tmp/zvfpd-measure-XXXXXX)
bus_pid= daemon_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
address=unix:path=$dir/bus
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><auth>EXTERNAL</auth><listen>$address</listen>
<policy context="default"><allow user="*"/><deny own="*"/><deny send_type="method_call"/>
<allow send_type="signal"/><allow send_requested_reply="true" send_type="method_return"/>
<allow send_requested_reply="true" send_type="error"/>
<allow receive_type="method_call"/><allow receive_type="method_return"/>
<allow receive_type="error"/><allow receive_type="signal"/>
<allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/></policy>
<include>$policy</include></busconfig>
CONF
dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/address" 2>/dev/null &
bus_pid=$!
for _ in $(seq 100); do [ -s "$dir/address" ] && break; sleep 0.05; done

mkdir -p "$dir/root"
ZV_SYSTEM_ROOT=$dir/root "$zvfp" enroll --user alice --finger right-index-finger >/dev/null
# A direct verify: the whole stack brought up for one touch.
t0=$(date +%s.%N)
for i in 1 2 3 4 5; do ZV_SYSTEM_ROOT=$dir/root "$zvfp" verify --user alice --touch alice-2 >/dev/null; done
t1=$(date +%s.%N)
printf 'direct zvfp verify (process start to exit, match): %.1f ms each over 5\n' \
  "$(echo "($t1 - $t0) * 1000 / 5" | bc -l)"

"$zvfpd" --address "$address" --root "$dir/root" >"$dir/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 200); do grep -q serving "$dir/daemon.log" && break; sleep 0.1; done
grep -q serving "$dir/daemon.log" || { cat "$dir/daemon.log" >&2; exit 1; }

mkdir -p "$dir/pam.d"
echo "auth required $module address=$address max-tries=1 timeout=10" >"$dir/pam.d/zvfp-login"
pam() { LD_PRELOAD=libpam_wrapper.so PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR=$dir/pam.d \
  pamtester zvfp-login alice authenticate >/dev/null 2>&1; }
touch_() { busctl --address="$address" call net.zerinfp.Daemon /net/zerinfp/Daemon/Device/0 \
  net.zerinfp.Daemon.VirtualReader Touch ss "$1" good; }
total=0
for i in 1 2 3 4 5; do
  touch_ stranger-1; pam || true  # serves the driver's hold after the last match
  touch_ alice-2
  t0=$(date +%s.%N); pam; t1=$(date +%s.%N)
  total=$(echo "$total + ($t1 - $t0) * 1000" | bc -l)
done
printf 'touch to PAM success through pamtester (finger placed first): %.1f ms each over 5\n' \
  "$(echo "$total / 5" | bc -l)"
"$load" share "$address" alice alice-2 5
echo "(the rest: pamtester and PAM start-up, the bus connection, claim and release)"
"$load" memory "$address" "$daemon_pid" alice stranger-1 4 "${ZVFPD_MEASURE_REQUESTS:-1000}"
