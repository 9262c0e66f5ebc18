/*
 * Times one generation request from the host side. It writes the request, reads "tok" events until
 * "done", and splits the elapsed time into a prompt part and a generation part. The prompt part is
 * the time to the first token, or the whole span when no token came. The cancelled variant also
 * writes a "cancel" line after a sleep. That happens either right after the request or once a
 * given number of tokens has arrived, and it measures how long "done" then took to arrive.
 */
#include "worker_requests.h"

#include "clock.h"

#include <stdexcept>
#include <thread>

namespace {

// Copies the worker's own figures from "done". A missing key becomes "", 0 or -1, so a prompt_ms
// of -1 marks a "done" that carried no timings.
void take_done(request_timing & r, const nlohmann::ordered_json & done) {
    r.reason         = done.value("reason", "");
    r.n_prompt       = done.value("n_prompt", (size_t) 0);
    r.n_reused       = done.value("n_reused", (size_t) 0);
    r.n_gen          = done.value("n_gen", 0);
    r.done_prompt_ms = done.value("prompt_ms", -1.0);
    r.done_gen_ms    = done.value("gen_ms", -1.0);
}

// Reads up to "done", noting each "tok"; calls on_tok after each one.
template <typename F>
double read_until_done(worker_process & w, request_timing & r, double t_sent, F on_tok) {
    // Any event other than tok, done or error is read and ignored. The returned value is the read
    // time of "done", on the same clock as t_sent.
    while (true) {
        timed_event e = w.next();
        const std::string ev = e.ev.value("ev", "");
        if (ev == "tok") {
            r.tok_ms.push_back(e.t_ms - t_sent);
            r.text += e.ev.value("t", "");
            on_tok();
        } else if (ev == "done") {
            take_done(r, e.ev);
            return e.t_ms;
        } else if (ev == "error") {
            throw std::runtime_error("worker error: " + e.ev.dump());
        }
    }
}

// Example: sent at 1000 ms, first tok at 1250 and done at 2000 give tok_ms.front() 250, so
// prompt_ms is 250 and gen_ms is 750. With no tokens, prompt_ms is 1000 and gen_ms is 0.
void split_times(request_timing & r, double t_sent, double t_done) {
    const double total = t_done - t_sent;
    r.prompt_ms = r.tok_ms.empty() ? total : r.tok_ms.front();
    r.gen_ms    = total - r.prompt_ms;
}

}  // namespace

request_timing run_worker_request(worker_process & w, int id, const prompt & p, const sampling & s) {
    request_timing r;
    const double t_sent = w.send(gen_request(id, p, s));
    const double t_done = read_until_done(w, r, t_sent, [] {});
    split_times(r, t_sent, t_done);
    return r;
}

cancelled_request run_cancelled_request(worker_process & w, int id, const prompt & p, const sampling & s,
                                        int after_toks, double after_ms) {
    cancelled_request c;
    double t_cancel = 0;
    const nlohmann::ordered_json cancel = { { "op", "cancel" } };
    // The sleep runs on the reading thread, so no events are read while it lasts. t_cancel stays 0
    // until the write and also serves as the already-cancelled flag.
    auto cancel_later = [&] {
        std::this_thread::sleep_for(std::chrono::microseconds((long) (after_ms * 1000)));
        t_cancel = w.send(cancel);
    };
    const double t_sent = w.send(gen_request(id, p, s));
    if (after_toks < 0) {
        cancel_later();
    }
    const double t_done = read_until_done(w, c.timing, t_sent, [&] {
        // The count already includes the token just recorded, so after_toks = 3 cancels after the
        // third "tok". The t_cancel check keeps later tokens from writing a second cancel.
        if (t_cancel == 0 && (int) c.timing.tok_ms.size() == after_toks) {
            cancel_later();
        }
    });
    split_times(c.timing, t_sent, t_done);
    // -1: the request ended on its own before the cancel was written
    c.cancel_ms  = t_cancel == 0 ? -1 : t_done - t_cancel;
    c.short_done = c.timing.done_prompt_ms < 0;
    return c;
}
