#!/usr/bin/env bash
# Installs what is missing, builds, and starts vordad on ./demo-db (made when
# missing, with its product home ./demo-home) on a fixed loopback port.
# PORT (default 36677) and BUILD_DIR (default build) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

PORT=${PORT:-36677}
ROOT=$(pwd)
DATA="$ROOT/demo-db"
HOME_DIR="$ROOT/demo-home"
VORDAD="$ROOT/${BUILD_DIR:-build}/server/vordad"
mkdir -p "$DATA" "$HOME_DIR"

# Something already answering on the port (often a vordad started earlier)
# would be taken for the new server below.
if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
  echo "port $PORT is already in use (a vordad started earlier?); stop that or set PORT" >&2
  exit 1
fi

# Its own messages go to a file, so the server holds no terminal or pipe of
# the caller once this script ends.
"$VORDAD" -H "$HOME_DIR" -s "$DATA" -p "$PORT" -L 1 -l "$HOME_DIR/vordad.log" \
  </dev/null >>"$HOME_DIR/vordad.out" 2>&1 &
PID=$!

# Wait (at most 10 s) until it listens or ends.
listening=0
for _ in $(seq 1 100); do
  if ! kill -0 "$PID" 2>/dev/null; then break; fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then listening=1; break; fi
  sleep 0.1
done
if [ "$listening" != 1 ]; then
  kill "$PID" 2>/dev/null || true
  wait "$PID" || true
  echo "vordad did not start; see $HOME_DIR/vordad.out and $HOME_DIR/vordad.log" >&2
  exit 1
fi

echo "vordad is serving $DATA on port $PORT (pid $PID); log: $HOME_DIR/vordad.log"
echo "Stop it with: kill $PID"
