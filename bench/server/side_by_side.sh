#!/usr/bin/env bash
# Small GETs of /api/sessions side by side, the service and nginx on the same
# cores and driven by the same client on other cores: a signed-in paired
# device, a stranger (the 401), and nginx answering the device's reply bytes
# from a file. Prints each figure and the ratios to nginx.
#
#   bench/server/side_by_side.sh [build dir] [rounds]
#
# SERVER_CPUS and CLIENT_CPUS (taskset lists; default 4-7 and 8-11), CLIENTS,
# REQUESTS and THREADS (client threads) tune it. nginx is installed from
# Debian when missing (for this benchmark only).
. "$(dirname "$0")/../nginx.sh"
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
load=$(cd "$build" && pwd)/bench/server/server_load
server_cpus=${SERVER_CPUS:-4-7}
client_cpus=${CLIENT_CPUS:-8-11}
clients=${CLIENTS:-200}
requests=${REQUESTS:-200000}
threads=${THREADS:-4}

if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx-light >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as another user
trap '[ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT

# The cores nginx gets: as many workers as the service has cores.
workers=$(taskset -c "$server_cpus" nproc)
port=$((20000 + RANDOM % 10000))
mkdir -p "$work/root/api" "$work/tmp"
nginx_conf "$work" "$port" "$workers" off '    location / { default_type "application/json; charset=utf-8"; }'

figure() { sed -n 's/^\([0-9]*\) requests\/s.*/\1/p'; }
echo "load: $(uptime)"
echo "service and nginx on cores $server_cpus, the client on $client_cpus; $clients connections, $requests requests"
for r in $(seq "$rounds"); do
  dev=$(VESK_BENCH_BODY="$work/root/api/sessions" VESK_BENCH_CLIENT_CPUS="$client_cpus" \
        taskset -c "$server_cpus" "$load" device "$clients" "$requests" "$threads" | tee "$work/dev.txt" | figure)
  str=$(VESK_BENCH_CLIENT_CPUS="$client_cpus" taskset -c "$server_cpus" "$load" stranger "$clients" "$requests" "$threads" |
        tee "$work/str.txt" | figure)
  taskset -c "$server_cpus" "$nginx_bin" -c "$work/nginx.conf" -p "$work"
  for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done
  sleep 0.2
  ngx=$(taskset -c "$client_cpus" "$load" client "$port" - 200 "$clients" "$requests" "$threads" | tee "$work/ngx.txt" |
        figure) || { cat "$work/ngx.txt" "$work/error.log" >&2; exit 1; }
  kill "$(cat "$work/nginx.pid")"
  for _ in $(seq 50); do [ -e "$work/nginx.pid" ] || break; sleep 0.1; done
  grep -h "per request" "$work/dev.txt" | sed 's/^/  device   /'
  grep -h "per request" "$work/str.txt" | sed 's/^/  stranger /'
  awk -v d="$dev" -v s="$str" -v n="$ngx" 'BEGIN {
    printf "round %d: device %d req/s (%.2fx nginx), stranger %d req/s (%.2fx nginx), nginx %d req/s\n",
      '"$r"', d, d / n, s, s / n, n }'
done
