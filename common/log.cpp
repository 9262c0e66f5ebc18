#include "common/log.h"

#include "common/json-record.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

int common_log_verbosity_thold = 3;

int common_log_get_verbosity_thold() {
    return common_log_verbosity_thold;
}

void common_log_set_verbosity_thold(int verbosity) {
    common_log_verbosity_thold = verbosity;
}

const char * common_log_colour_table[9] = { "", "", "", "", "", "", "", "", "" };

static int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

static const char * level_name(ggml_log_level level) {
    switch (level) {
        case GGML_LOG_LEVEL_DEBUG: return "debug";
        case GGML_LOG_LEVEL_INFO:  return "info";
        case GGML_LOG_LEVEL_WARN:  return "warn";
        case GGML_LOG_LEVEL_ERROR: return "error";
        case GGML_LOG_LEVEL_CONT:  return "cont";
        default:                   return "none";
    }
}

// Formats into `buf`, growing it when the text does not fit. A failed format
// leaves an empty text, so the slot stays NUL-terminated.
static void format_into(std::vector<char> & buf, const char * fmt, va_list args) {
    va_list args_copy;
    va_copy(args_copy, args);

    const int n = vsnprintf(buf.data(), buf.size(), fmt, args);
    if (n >= 0 && (uint64_t) n >= buf.size()) {
        buf.resize((size_t) n + 1, 0);
        if (vsnprintf(buf.data(), buf.size(), fmt, args_copy) < 0) {
            buf[0] = '\0';
        }
    } else if (n < 0) {
        buf[0] = '\0';
    }
    va_end(args_copy);
}

void common_log_entry::print(FILE * file) const {
    FILE * fcur = file;
    if (!fcur) {
        // Debug entries pass only at verbosity 5 or more, judged when printed.
        if (level == GGML_LOG_LEVEL_DEBUG && common_log_verbosity_thold < 5) {
            return;
        }
        fcur = (level == GGML_LOG_LEVEL_NONE || jsonl) ? stdout : stderr;
    }

    const char * text = msg.data();

    if (jsonl) {
        if (is_json) {
            fprintf(fcur, "%s\n", text);
        } else {
            const common_json line{
                { "type", "log" },
                { "time", timestamp },
                { "level", level_name(level) },
                { "msg", text },
            };
            fprintf(fcur, "%s\n", line.dump_safe(-1).c_str());
        }
        fflush(fcur);
        return;
    }

    // The colour reset goes before the trailing newlines so that they stay plain.
    size_t len = strlen(text);
    size_t body = len;
    while (body > 0 && text[body - 1] == '\n') {
        body--;
    }
    const bool reset = level == GGML_LOG_LEVEL_DEBUG || level == GGML_LOG_LEVEL_WARN ||
                       level == GGML_LOG_LEVEL_ERROR;
    fprintf(fcur, "%.*s%s%s", (int) body, text, reset ? common_log_colour_table[0] : "", text + body);
    fflush(fcur);
}

common_log::common_log(size_t capacity) : entries(capacity) {
    t_start = now_us();
    resume();
}

common_log::~common_log() {
    pause();
}

bool common_log::wait_for_space(std::unique_lock<std::mutex> & lock) {
    if (!running) {
        return false;
    }
    while (full()) {
        cv_space.wait(lock);
        if (!running) {
            return false;
        }
    }
    return true;
}

// Stamps the formatted tail slot and hands it to the printer.
void common_log::publish_tail(ggml_log_level level, bool is_json) {
    common_log_entry & e = entries[tail];
    e.is_end    = false;
    e.level     = level;
    e.prefix    = prefix;
    e.jsonl     = is_json || common_log_jsonl;
    e.is_json   = is_json;
    e.timestamp = timestamps ? now_us() - t_start : 0;

    tail = (tail + 1) % entries.size();
    cv_entries.notify_one();
}

void common_log::add(ggml_log_level level, const char * fmt, va_list args) {
    std::unique_lock<std::mutex> lock(mtx);
    if (!wait_for_space(lock)) {
        return;
    }
    format_into(entries[tail].msg, fmt, args);
    publish_tail(level, false);
}

void common_log::add_json(const char * type, const common_json & record) {
    // Serialised before taking the mutex: producers hold it only to enqueue.
    const common_json line{ { "type", type }, { "data", record } };
    const std::string text = line.dump_safe(-1);

    std::unique_lock<std::mutex> lock(mtx);
    if (!wait_for_space(lock)) {
        return;
    }
    std::vector<char> & buf = entries[tail].msg;
    if (buf.size() < text.size() + 1) {
        buf.resize(text.size() + 1, 0);
    }
    memcpy(buf.data(), text.c_str(), text.size() + 1);
    publish_tail(GGML_LOG_LEVEL_NONE, true);
}

void common_log::pause() {
    std::thread printer;
    {
        std::unique_lock<std::mutex> lock(mtx);
        // a pause under way elsewhere: return only once its printer has ended
        cv_detached.wait(lock, [this] { return !detaching; });
        if (!running) {
            return;
        }
        // Stop accepting first, so producers blocked on a full ring drop their
        // messages; then wait for a free slot, so the end marker never makes a
        // full ring read as empty.
        running   = false;
        detaching = true;
        cv_space.notify_all();
        while (full()) {
            cv_space.wait(lock);
        }

        entries[tail].is_end = true;
        tail = (tail + 1) % entries.size();

        cv_entries.notify_one();
        printer = std::move(worker);
    }
    printer.join();

    std::lock_guard<std::mutex> lock(mtx);
    detaching = false;
    cv_detached.notify_all();
}

void common_log::resume() {
    std::unique_lock<std::mutex> lock(mtx);
    // A pause may still wait for room for its end marker, with its printer
    // attached: starting another now would replace a joinable thread.
    cv_detached.wait(lock, [this] { return !detaching; });
    if (running) {
        return;
    }
    try {
        worker = std::thread(common_log_worker, this);
    } catch (const std::system_error & e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
    running = true;
}

size_t common_log::buffer_size(size_t slot) {
    std::lock_guard<std::mutex> lock(mtx);
    return entries.at(slot).msg.size();
}

void common_log_worker(common_log * log) {
    const size_t n = log->entries.size();
    for (;;) {
        size_t cur;
        size_t end;
        {
            std::unique_lock<std::mutex> lock(log->mtx);
            log->cv_entries.wait(lock, [log] { return log->head != log->tail; });
            cur = log->head;
            end = log->tail;
        }

        // Slots in [head, end) are not touched by producers until head moves.
        bool met_end = false;
        while (cur != end) {
            const common_log_entry & e = log->entries[cur];
            cur = (cur + 1) % n;
            if (e.is_end) {
                met_end = true;
                break;
            }
            if (log->console) {
                e.print();
            }
            if (log->file) {
                e.print(log->file);
            }
        }

        {
            std::lock_guard<std::mutex> lock(log->mtx);
            log->head = cur;
        }
        log->cv_space.notify_all();

        if (met_end) {
            return;
        }
    }
}

// Owned for the whole process: never stopped or freed.
static common_log * g_common_log = nullptr;

void common_log_main_init() {
    std::unique_ptr<common_log> log(new common_log(512));

    const bool can_colour = tty_can_use_colors();
    log->pause();
    const bool ansi = can_colour && tty_enable_ansi();
    log->colors = ansi;

    if (ansi) {
        static const char * const ansi_table[9] = {
            "\033[0m", "\033[1m", "\033[31m", "\033[32m", "\033[33m",
            "\033[34m", "\033[35m", "\033[36m", "\033[37m",
        };
        for (int i = 0; i < 9; i++) {
            common_log_colour_table[i] = ansi_table[i];
        }
    } else {
        for (int i = 0; i < 9; i++) {
            common_log_colour_table[i] = "";
        }
    }
    log->resume();

    g_common_log = log.release();
}

common_log * common_log_main() {
    static std::once_flag once;
    std::call_once(once, common_log_main_init);
    return g_common_log;
}

void common_log_main_drain() {
    if (g_common_log != nullptr) {
        g_common_log->pause();  // the printer writes every queued entry before it ends
    }
}

void common_log_add(common_log * log, enum ggml_log_level level, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log->add(level, fmt, args);
    va_end(args);
}

bool common_log_get_jsonl() {
    return common_log_jsonl;
}

void common_log_add_json(common_log * log, const char * type, const common_json & record) {
    if (common_log_jsonl) {
        log->add_json(type, record);
    }
}
