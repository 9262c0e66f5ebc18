// The worker supplies these; the tests count how often creation asks.
#include "tests/log/tty-stub.h"

std::atomic<int> tty_can_use_colors_calls{ 0 };

bool tty_can_use_colors() {
    tty_can_use_colors_calls++;
    return false;
}

bool tty_enable_ansi() {
    return false;
}
