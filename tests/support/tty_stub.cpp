// The worker supplies these; test programs have no terminal to colour.
#include "tty_stub.h"

#include "common/log.h"

std::atomic<int> tty_can_use_colors_calls{ 0 };

bool tty_can_use_colors() {
    tty_can_use_colors_calls++;
    return false;
}

bool tty_enable_ansi() {
    return false;
}
