// One generation request sent to a running worker and timed from the host's side.
#pragma once

#include "prompt_text.h"
#include "request_timing.h"
#include "worker_process.h"

// Sends the request and reads its events up to "done"; an "error" event throws.
request_timing run_worker_request(worker_process & w, int id, const prompt & p, const sampling & s);

// The same, but writes "cancel" `after_ms` after the `after_toks`-th "tok" event
// (or, with after_toks < 0, after the request itself); cancel_ms is then the
// time from that write to the arrival of "done" (-1 when the request ended first).
struct cancelled_request {
    request_timing timing;
    double         cancel_ms = 0;
    bool           short_done = false;  // "done" without timings: cancelled during the prompt
};
cancelled_request run_cancelled_request(worker_process & w, int id, const prompt & p, const sampling & s,
                                        int after_toks, double after_ms);
