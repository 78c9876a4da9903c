# Sourced by the benchmarks that run nginx beside the service on the same
# cores: nginx_conf WORK PORT WORKERS SENDFILE LOCATIONS writes WORK/nginx.conf,
# serving WORK/root on 127.0.0.1:PORT with its temporary files under WORK/tmp.
# SENDFILE is "on" (sendfile and tcp_nopush, as Debian ships it) or "off";
# LOCATIONS are the server's location lines.
nginx_conf() {
  local work=$1 port=$2 workers=$3 sendfile=$4 locations=$5 send=""
  [ "$sendfile" = on ] && send=$'\n  sendfile on;\n  tcp_nopush on;'
  cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;$send
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port;
    root $work/root;
$locations
  }
}
CONF
}
