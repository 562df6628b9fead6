#!/usr/bin/env bash
# Starts a local RabbitMQ on loopback without systemd; reuses a running one.
set -euo pipefail

if rabbitmqctl -q status >/dev/null 2>&1; then
  echo "rabbitmq: already running"
  exit 0
fi

export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export ERL_EPMD_ADDRESS=127.0.0.1
if [[ $(id -u) -eq 0 ]]; then
  su -s /bin/sh rabbitmq -c "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 ERL_EPMD_ADDRESS=127.0.0.1 rabbitmq-server -detached" || rabbitmq-server -detached
else
  rabbitmq-server -detached
fi
timeout 120 rabbitmqctl await_startup
echo "rabbitmq: started on 127.0.0.1:5672"
