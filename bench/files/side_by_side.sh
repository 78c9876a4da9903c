#!/usr/bin/env bash
# File replies side by side: a paired device fetching one file under its
# ticket from the service (`GET /file/<ticket>/<name>` on the loopback entry)
# and the same file from nginx (sendfile on, as Debian ships it), both on the
# same cores and driven by the same client on other cores. Four cases: a
# 10 KiB file at 200 connections, a 50 MiB file at one and at four
# connections, and 1 MiB ranges of it at 16 connections. Prints requests/s,
# processor time per request of each server and the ratios to nginx (target
# for the 50 MiB file on one connection, a plain GET: at least 0.9x nginx).
#
#   bench/files/side_by_side.sh [build dir] [rounds] [case...]
#
# Cases: small, large1, large4, ranges (default all four). SERVER_CPUS and
# CLIENT_CPUS (taskset lists; default 4-7 and 8-11) and THREADS (client
# threads) tune it. nginx is installed from Debian when missing (for this
# benchmark only).
. "$(dirname "$0")/../nginx.sh"
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
shift $(($# > 2 ? 2 : $#))
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(small large1 large4 ranges)
load=$(cd "$build" && pwd)/bench/server/server_load
server_cpus=${SERVER_CPUS:-4-7}
client_cpus=${CLIENT_CPUS:-8-11}
threads=${THREADS:-4}

if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx-light >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as another user
trap '[ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT

workers=$(taskset -c "$server_cpus" nproc)
port=$((20000 + RANDOM % 10000))
mkdir -p "$work/root" "$work/tmp"
chmod 755 "$work/root"
head -c 10240 /dev/urandom > "$work/root/small.bin"
head -c $((50 << 20)) /dev/urandom > "$work/root/large.bin"
chmod 644 "$work/root/"*.bin
nginx_conf "$work" "$port" "$workers" on '    location / { default_type application/octet-stream; }'

# Processor ticks of nginx's master and workers.
ticks() {
  local master sum=0 p
  master=$(cat "$work/nginx.pid")
  for p in $master $(pgrep -P "$master"); do
    sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$sum"
}

echo "load: $(uptime)"
echo "service and nginx on cores $server_cpus, the client on $client_cpus"
for r in $(seq "$rounds"); do
  for c in "${cases[@]}"; do
    range=""
    case $c in
      small) file=small.bin; clients=200; requests=200000; length=10240 ;;
      large1) file=large.bin; clients=1; requests=200; length=$((50 << 20)) ;;
      large4) file=large.bin; clients=4; requests=400; length=$((50 << 20)) ;;
      ranges) file=large.bin; clients=16; requests=20000; length=$((1 << 20))
              range="Range: bytes=$((8 << 20))-$(((9 << 20) - 1))" ;;
      *) echo "unknown case $c" >&2; exit 2 ;;
    esac
    status=200
    [ -z "$range" ] || status=206
    VESK_BENCH_HEADER="$range" VESK_BENCH_LENGTH=$length VESK_BENCH_CLIENT_CPUS="$client_cpus" \
      taskset -c "$server_cpus" "$load" file "$work/root/$file" "$clients" "$requests" "$threads" > "$work/svc.txt" ||
      { cat "$work/svc.txt" >&2; exit 1; }
    svc=$(sed -n 's/^\([0-9]*\) requests\/s.*/\1/p' "$work/svc.txt")
    svc_us=$(sed -n 's/.* \([0-9.]*\) µs per request/\1/p' "$work/svc.txt")

    taskset -c "$server_cpus" "$nginx_bin" -c "$work/nginx.conf" -p "$work"
    for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done
    sleep 0.2
    before=$(ticks)
    VESK_BENCH_TARGET="/$file" VESK_BENCH_HEADER="$range" VESK_BENCH_LENGTH=$length \
      taskset -c "$client_cpus" "$load" client "$port" - "$status" "$clients" "$requests" "$threads" > "$work/ngx.txt" ||
      { cat "$work/ngx.txt" "$work/error.log" >&2; exit 1; }
    after=$(ticks)
    kill "$(cat "$work/nginx.pid")"
    for _ in $(seq 50); do [ -e "$work/nginx.pid" ] || break; sleep 0.1; done
    ngx=$(sed -n 's/^\([0-9]*\) requests\/s.*/\1/p' "$work/ngx.txt")
    awk -v c="$c" -v r="$r" -v s="$svc" -v su="$svc_us" -v n="$ngx" -v t=$((after - before)) \
        -v hz="$(getconf CLK_TCK)" -v q="$requests" 'BEGIN {
      nu = t / hz / q * 1e6
      printf "round %d %-6s: service %7d req/s, %8.1f µs CPU/req | nginx %7d req/s, %8.1f µs CPU/req | %.2fx nginx, %.2fx its CPU%s\n",
        r, c, s, su, n, nu, s / n, (nu > 0 ? su / nu : 0), (c == "large1" ? " (target at least 0.9x nginx)" : "") }'
  done
done
echo "load: $(uptime)"
