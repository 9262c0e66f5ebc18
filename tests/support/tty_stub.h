// Test programs that link mw_common without mw_worker link mw_tty_stub: the
// logger asks the program whether the terminal takes colours, and the stub
// always answers no, counting how often it is asked.
#pragma once

#include <atomic>

// How many times the logger has asked tty_can_use_colors.
extern std::atomic<int> tty_can_use_colors_calls;
