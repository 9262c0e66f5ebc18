#!/usr/bin/env bash
# Installs what is missing, builds the worker and serves one "gen" request on
# the small real model the tests carry (tests/data/stories260K.gguf, a
# TinyStories model), printing the events the worker writes.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build build -j"$(nproc)" --target model-worker >&2

model=tests/data/stories260K.gguf
mkdir -p build/demo

request='{"op":"gen","id":1,"segments":[["Once upon a time",false]],"max_tokens":48,"seed":42}'

# The worker reads requests while it loads and treats the end of its input as
# "quit", so keep its input open until the answer is complete.
coproc WORKER { exec build/model-worker --model "$model" --ctx 2048 --cpu-only 2>build/demo/stderr.log; }
worker_pid=$WORKER_PID
while IFS= read -r line <&"${WORKER[0]}"; do
    printf '%s\n' "$line"
    case "$line" in
        '{"ev":"ready"'*) printf '%s\n' "$request" >&"${WORKER[1]}" ;;
        '{"ev":"done"'*|'{"ev":"error"'*) printf '{"op":"quit"}\n' >&"${WORKER[1]}" ;;
    esac
done
wait "$worker_pid"
