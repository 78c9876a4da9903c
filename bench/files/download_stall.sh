#!/usr/bin/env bash
# One fast download beside small requests, with ordinary clients: a paired
# device's curl fetches a 150 MiB file under its ticket over and over on one
# kept-alive connection while another curl asks `GET /api/sessions` on a new
# connection each time ("Connection: close"). The same against nginx
# (sendfile on, as Debian ships it) serving the same file and the reply's
# bytes, on the same cores in the same run. Prints, for each server, the
# small request's p50 and p99 quiet and beside the download, the download's
# rate and the mean data segment the server sent it (bytes over segments
# while the probes ran, from `ss`). Target: the service's p99 beside the
# download within 2x nginx's.
#
#   bench/files/download_stall.sh [build dir] [probes] [rounds]
#
# SERVER_CPUS and CLIENT_CPUS (taskset lists; default 4-7 and 8-11) place the
# servers and the clients. nginx is installed from Debian when missing (for
# this benchmark only).
. "$(dirname "$0")/../nginx.sh"
set -euo pipefail
build=${1:-build}
probes=${2:-1000}
rounds=${3:-2}
load=$(cd "$build" && pwd)/bench/server/server_load
server_cpus=${SERVER_CPUS:-4-7}
client_cpus=${CLIENT_CPUS:-8-11}

if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx-light >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as another user
svc_pid=""
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

workers=$(taskset -c "$server_cpus" nproc)
port=$((20000 + RANDOM % 10000))
mkdir -p "$work/root/api" "$work/tmp"
chmod 755 "$work/root" "$work/root/api"
head -c $((150 << 20)) /dev/urandom > "$work/root/large.bin"
chmod 644 "$work/root/large.bin"
nginx_conf "$work" "$port" "$workers" on '    location / { default_type application/octet-stream; }
    location /api/ { default_type "application/json; charset=utf-8"; }'

# The service, serving until its input closes.
mkfifo "$work/in"
taskset -c "$server_cpus" "$load" serve "$work/root/large.bin" < "$work/in" > "$work/svc.txt" &
svc_pid=$!
exec 3>"$work/in"
for _ in $(seq 100); do grep -q '^serve: ' "$work/svc.txt" && break; sleep 0.1; done
read -r _ svc_port cookie target < <(grep '^serve: ' "$work/svc.txt")
curl -sf -H "Cookie: $cookie" "http://127.0.0.1:$svc_port/api/sessions" > "$work/root/api/sessions"
chmod 644 "$work/root/api/sessions"

# p50 and p99 in ms of `probes` small GETs, each on a new connection.
probe() {
  local url=$1 header=$2 i
  : > "$work/probe.cfg"
  for i in $(seq "$probes"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >> "$work/probe.cfg"; done
  taskset -c "$client_cpus" curl -s -H "Connection: close" -H "$header" -w '%{time_total}\n' -K "$work/probe.cfg" |
    sort -n | awk '{ t[NR] = $1 * 1000 } END { printf "p50 %.2f ms, p99 %.2f ms", t[int(NR * 0.5)], t[int(NR * 0.99)] }'
}

# The server-side socket of the download (the one that sent the most):
# "<bytes sent> <data segments sent> <mss>".
segments() {
  ss -tinH state established "( sport = :$1 )" | tr ' ' '\n' |
    awk -F: '$1 == "mss" { m = $2 } $1 == "bytes_sent" { b = $2 } $1 == "data_segs_out" { s = $2 }
             $1 == "data_segs_in" && b > best { best = b; seg = s; mss = m } END { print best + 0, seg + 0, mss + 0 }'
}

measure() {
  local name=$1 port=$2 header=$3 big=$4 quiet busy
  quiet=$(probe "http://127.0.0.1:$port/api/sessions" "$header")
  : > "$work/big.cfg"
  for _ in $(seq 1000); do printf 'url = "%s"\noutput = "/dev/null"\n' "http://127.0.0.1:$port$big" >> "$work/big.cfg"; done
  taskset -c "$client_cpus" curl -s -H "$header" -K "$work/big.cfg" &
  local dl=$!
  sleep 1
  local t0 s0 t1 s1
  t0=$(date +%s.%N)
  s0=$(segments "$port")
  busy=$(probe "http://127.0.0.1:$port/api/sessions" "$header")
  t1=$(date +%s.%N)
  s1=$(segments "$port")
  kill "$dl" 2>/dev/null || true
  wait "$dl" 2>/dev/null || true
  echo "$busy" > "$work/$name.busy"
  printf '%-8s quiet: %s | beside the download: %s | %s\n' "$name" "$quiet" "$busy" \
    "$(echo "$s0 $s1 $t0 $t1" | awk '{ printf "download %.0f MiB/s, %.0f bytes per data segment (mss %d)",
      ($4 - $1) / ($8 - $7) / 1048576, ($5 > $2 ? ($4 - $1) / ($5 - $2) : 0), $6 }')"
}

echo "load: $(uptime)"
echo "servers on cores $server_cpus, the clients on $client_cpus; $probes probes each"
for r in $(seq "$rounds"); do
  echo "round $r"
  measure service "$svc_port" "Cookie: $cookie" "$target"
  taskset -c "$server_cpus" "$nginx_bin" -c "$work/nginx.conf" -p "$work"
  for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done
  sleep 0.2
  measure nginx "$port" "X-Bench: 1" /large.bin
  kill "$(cat "$work/nginx.pid")"
  for _ in $(seq 50); do [ -e "$work/nginx.pid" ] || break; sleep 0.1; done
  awk '{ for (i = 1; i <= NF; i++) if ($i == "p99") print $(i + 1) }' "$work/service.busy" "$work/nginx.busy" |
    paste -sd' ' | awk '{ printf "  p99 beside the download: %.2fx nginx (target at most 2x)\n", $1 / $2 }'
done
exec 3>&-
wait "$svc_pid" 2>/dev/null || true
svc_pid=""
echo "load: $(uptime)"
