#!/usr/bin/env bash
# apache_auth.sh - prepare a private apache2 instance that asks for credentials, for the transport tests.
#
# Usage: apache_auth.sh STATE_DIR PORT USER PASS
#
# Writes STATE_DIR/httpd.conf, the password files (htpasswd for Basic, htdigest for Digest) and a
# document tree, and checks the config. Nothing under /etc is touched. The caller starts the server
# itself, in its own session, so that it owns the pid:
#     apache2 -f STATE_DIR/httpd.conf -DFOREGROUND
# Paths served on 127.0.0.1:PORT:
#     /basic/ok.txt    Basic, realm "kp basic"
#     /digest/ok.txt   Digest, realm "kp digest"
#     /open/ok.txt     no credentials needed
# Each ok.txt holds the line "ok <area>".
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/apache_head.sh"
[[ $# -eq 4 ]] || { echo "usage: $0 STATE_DIR PORT USER PASS" >&2; exit 2; }
d=$1 port=$2 user=$3 pass=$4 m=/usr/lib/apache2/modules
mkdir -p "$d/www/basic" "$d/www/digest" "$d/www/open"
for a in basic digest open; do echo "ok $a" >"$d/www/$a/ok.txt"; done
htpasswd -bc "$d/htpasswd" "$user" "$pass" >/dev/null 2>&1
realm="kp digest"
printf '%s:%s:%s\n' "$user" "$realm" "$(printf '%s' "$user:$realm:$pass" | md5sum | cut -d' ' -f1)" >"$d/htdigest"
# the workers run as nobody
chmod 755 "$d" "$d/www" "$d/www"/*
chmod 644 "$d/htpasswd" "$d/htdigest" "$d/www"/*/ok.txt
{ apache_head "$d" "$port"; cat <<CONF
LoadModule authz_user_module $m/mod_authz_user.so
LoadModule authn_core_module $m/mod_authn_core.so
LoadModule authn_file_module $m/mod_authn_file.so
LoadModule auth_basic_module $m/mod_auth_basic.so
LoadModule auth_digest_module $m/mod_auth_digest.so
DocumentRoot "$d/www"
<Directory />
  AllowOverride None
  Require all denied
</Directory>
<Directory "$d/www">
  AllowOverride None
  Require all granted
</Directory>
<Location "/basic/">
  AuthType Basic
  AuthName "kp basic"
  AuthBasicProvider file
  AuthUserFile "$d/htpasswd"
  Require valid-user
</Location>
<Location "/digest/">
  AuthType Digest
  AuthName "$realm"
  AuthDigestProvider file
  AuthUserFile "$d/htdigest"
  AuthDigestDomain /digest/
  Require valid-user
</Location>
CONF
} >"$d/httpd.conf"
apache2 -t -f "$d/httpd.conf" >"$d/configtest.log" 2>&1 || { cat "$d/configtest.log" >&2; exit 1; }
