// Timings of one generation request, split where the host sees the first "tok".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct request_timing {
    double      prompt_ms = 0;  // request to the first token's text: prompt decode and one sample
    double      gen_ms    = 0;  // from there to the end: every token decode and the other samples
    size_t      n_prompt  = 0;
    size_t      n_reused  = 0;
    int         n_gen     = 0;
    std::string reason;
    // the worker's own "prompt_ms" and "gen_ms" of its "done" event (-1 when absent)
    double done_prompt_ms = -1;
    double done_gen_ms    = -1;
    std::vector<double> tok_ms;  // arrival of each "tok" event, from the request
    std::string         text;    // the generated text, as streamed

    double prompt_tps() const { return prompt_ms > 0 ? (double) (n_prompt - n_reused) * 1000.0 / prompt_ms : 0; }
    double gen_tps() const { return gen_ms > 0 ? n_gen * 1000.0 / gen_ms : 0; }
};
