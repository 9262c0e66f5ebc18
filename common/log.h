// Process-wide asynchronous logger: producers format into a bounded ring of
// entries, one printer thread writes them out in order.
#pragma once

#include <ggml.h>

#include <cstdarg>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__GNUC__) || defined(__clang__)
#    define COMMON_LOG_PRINTF(fmt_idx, args_idx) __attribute__((format(printf, fmt_idx, args_idx)))
#else
#    define COMMON_LOG_PRINTF(fmt_idx, args_idx)
#endif

// Verbosity a message needs, by level: error 1, warning 2, info 4, debug 5.
// Callers test it before formatting anything.
extern int common_log_verbosity_thold;

int  common_log_get_verbosity_thold();
void common_log_set_verbosity_thold(int verbosity);

// Supplied by the program that links the logger (the worker).
bool tty_can_use_colors();
bool tty_enable_ansi();

// Default (reset), bold, red, green, yellow, blue, magenta, cyan, white.
extern const char * common_log_colour_table[9];

struct common_json;

// One ring slot. The buffer is reused and only ever grows.
struct common_log_entry {
    ggml_log_level    level = GGML_LOG_LEVEL_INFO;
    std::vector<char> msg   = std::vector<char>(256, 0);
    int64_t           timestamp = 0;
    bool              is_end  = false;
    bool              prefix  = false;
    bool              jsonl   = false;
    bool              is_json = false;

    // Writes the entry to `file`, or to the standard streams when null.
    void print(FILE * file = nullptr) const;
};

struct common_log {
    explicit common_log(size_t capacity);
    ~common_log();  // drains and stops the printer; the process-wide logger is never destroyed

    common_log(const common_log &)             = delete;
    common_log & operator=(const common_log &) = delete;

    void add(ggml_log_level level, const char * fmt, va_list args);
    void add_json(const char * type, const common_json & record);

    void pause();
    void resume();

    size_t capacity() const { return entries.size(); }
    size_t buffer_size(size_t slot);  // a slot's message buffer size, for inspection

  private:
    friend void common_log_worker(common_log * log);
    friend void common_log_main_init();

    std::mutex              mtx;
    std::thread             worker;
    std::condition_variable cv_entries;
    std::condition_variable cv_space;
    std::condition_variable cv_detached;  // resume waits on it while a pause still detaches the printer

    FILE * file = nullptr;

    bool console    = true;
    bool colors     = false;
    bool prefix     = false;
    bool timestamps = false;
    bool running    = false;
    bool detaching  = false;  // a pause has stopped accepting but its printer has not ended yet

    int64_t t_start = 0;

    std::vector<common_log_entry> entries;
    size_t                        head = 0;
    size_t                        tail = 0;

    bool full() const { return (tail + 1) % entries.size() == head; }
    // Waits for a free tail slot; false when the logger stopped accepting meanwhile.
    bool wait_for_space(std::unique_lock<std::mutex> & lock);
    void publish_tail(ggml_log_level level, bool is_json);
};

void common_log_worker(common_log * log);

// The process-wide logger (capacity 512), created at the first call.
common_log * common_log_main();

// Before the process ends: prints what the process-wide logger still holds
// and stops its printer (later messages are dropped). Does nothing when no
// logger was created. Call it on the thread that logged.
void common_log_main_drain();

void common_log_add(common_log * log, enum ggml_log_level level, const char * fmt, ...) COMMON_LOG_PRINTF(3, 4);
