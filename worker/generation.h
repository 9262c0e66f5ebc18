// The "gen" request: prompt assembly with prefix reuse, then sampling and
// token streaming. Runs on the main thread, one request at a time.
#pragma once

#include <nlohmann/json.hpp>

struct generation_state;

// Serves one "gen" request and writes its events ("tok", "done" or a
// request-bound "error"). A member of the wrong type raises the JSON
// library's type_error, which the request loop reports.
void handle_gen(generation_state & state, const nlohmann::ordered_json & request);
