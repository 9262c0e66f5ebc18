/*
 * Bridges the context's abort callback to the reader's shared cancel flag.
 */
#include "worker/state.h"

bool decode_abort_requested(void * data) {
    return static_cast<request_queue_state *>(data)->cancel_requested.load();
}
