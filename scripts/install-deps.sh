#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ca-certificates curl openssl procps iproute2 git
  libboost1.81-dev libcurl4-openssl-dev librabbitmq-dev libssl-dev liblz4-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 clang-tidy-14 libclang-rt-14-dev
  rabbitmq-server clickhouse-server clickhouse-client amqp-tools
  python3 python3-pytest python3-pika
  wrk
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}"
  $SUDO apt-get update
  # The packaged servers must not be started by the package scripts: the
  # project's own script starts them on loopback.
  $SUDO env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 apt-get install -y --no-install-recommends "${missing[@]}"
fi
