# apache_head.sh - sourced by serve.sh and apache_auth.sh.
# apache_head DIR PORT prints the start of a private apache2 config: state, pid and logs in DIR,
# listening on 127.0.0.1:PORT only, workers as nobody, the event MPM and authz_core loaded.
apache_head() {
  local d=$1 port=$2 m=/usr/lib/apache2/modules
  cat <<EOF
ServerRoot "$d"
Listen 127.0.0.1:$port
ServerName localhost
PidFile "$d/httpd.pid"
DefaultRuntimeDir "$d"
Mutex file:$d default
ErrorLog "$d/error.log"
LogLevel warn
User nobody
Group nogroup
LoadModule mpm_event_module $m/mod_mpm_event.so
LoadModule authz_core_module $m/mod_authz_core.so
EOF
}
