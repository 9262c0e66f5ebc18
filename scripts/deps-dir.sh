#!/usr/bin/env bash
# Prints where the verified, pruned llama.cpp source lives on this machine
# (outside the clone, keyed by the bundle's hash, so clones share it).
echo "${XDG_CACHE_HOME:-$HOME/.cache}/model-worker/llama-9336d8aab8f8"
