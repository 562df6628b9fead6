#!/usr/bin/env bash
# Starts a local RabbitMQ on loopback without systemd; reuses a running one.
#
# Besides plain AMQP on 127.0.0.1:5672 the broker serves AMQP over TLS on
# 127.0.0.1:5671 with a certificate for the name localhost and the addresses
# 127.0.0.1 and ::1 (and no other name or address) signed by a test
# certificate authority kept in
# /var/lib/vigilor-test-tls (ca.pem is what a client has to trust, e.g.
# through SSL_CERT_FILE). A running broker that has no TLS listener yet is
# restarted once with it.
set -euo pipefail

tls_dir=${VIGILOR_TEST_TLS_DIR:-/var/lib/vigilor-test-tls}
conf=$tls_dir/rabbitmq.conf

tls_listening() {
  (exec 3<>/dev/tcp/127.0.0.1/5671) 2>/dev/null
}

server_names="DNS:localhost,IP:127.0.0.1,IP:::1"
# How `openssl x509 -ext subjectAltName` lists $server_names, spaces removed.
server_names_listed="DNS:localhost,IPAddress:127.0.0.1,IPAddress:0:0:0:0:0:0:0:1"

tls_material_current() {
  [[ -s $tls_dir/ca.pem && -s $tls_dir/server.pem && -s $tls_dir/server.key ]] &&
    openssl x509 -checkend 86400 -noout -in "$tls_dir/server.pem" >/dev/null 2>&1 &&
    [[ $(openssl x509 -noout -ext subjectAltName -in "$tls_dir/server.pem" 2>/dev/null | tail -n +2 | tr -d ' ') == "$server_names_listed" ]]
}

# Returns 0 when it made new files.
make_tls_material() {
  if tls_material_current; then
    return 1
  fi
  mkdir -p "$tls_dir"
  local tmp
  tmp=$(mktemp -d)
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=vigilor test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
  printf '%s\n' "subjectAltName=$server_names" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" >"$tmp/ext.cnf"
  openssl x509 -req -days 3650 -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
    -CAcreateserial -extfile "$tmp/ext.cnf" -out "$tmp/server.pem" 2>/dev/null
  install -m 644 "$tmp/ca.pem" "$tmp/server.pem" "$tls_dir/"
  install -m 600 "$tmp/server.key" "$tls_dir/"
  rm -rf "$tmp"
}

write_config() {
  cat >"$conf.tmp" <<EOF
listeners.tcp.default = 127.0.0.1:5672
listeners.ssl.default = 127.0.0.1:5671
ssl_options.cacertfile = $tls_dir/ca.pem
ssl_options.certfile = $tls_dir/server.pem
ssl_options.keyfile = $tls_dir/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
EOF
  mv "$conf.tmp" "$conf"
  chmod 644 "$conf"
  if [[ $(id -u) -eq 0 ]] && id rabbitmq >/dev/null 2>&1; then
    chown -R rabbitmq:rabbitmq "$tls_dir"
  fi
}

if rabbitmqctl -q status >/dev/null 2>&1; then
  if tls_listening; then
    if make_tls_material; then
      write_config
      # The broker caches certificate files; make it read the new ones.
      rabbitmqctl -q eval 'ssl:clear_pem_cache().' >/dev/null
    fi
    echo "rabbitmq: already running"
    exit 0
  fi
  echo "rabbitmq: running without the TLS listener, restarting it once"
  rabbitmqctl -q shutdown >/dev/null
fi

make_tls_material || true
write_config

env_vars="RABBITMQ_CONFIG_FILE=$conf ERL_EPMD_ADDRESS=127.0.0.1"
if [[ $(id -u) -eq 0 ]] && id rabbitmq >/dev/null 2>&1; then
  su -s /bin/sh rabbitmq -c "$env_vars rabbitmq-server -detached"
else
  env $env_vars rabbitmq-server -detached
fi
# The node registers itself a moment after -detached returns; until then
# await_startup fails at once instead of waiting.
for _ in $(seq 1 120); do
  rabbitmqctl -q await_startup >/dev/null 2>&1 && break
  sleep 1
done
rabbitmqctl -q await_startup
for _ in $(seq 1 100); do
  tls_listening && break
  sleep 0.1
done
echo "rabbitmq: started on 127.0.0.1:5672 (TLS on 127.0.0.1:5671, CA $tls_dir/ca.pem)"
