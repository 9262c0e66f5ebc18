/*
 * Declares the counter that the tty stub bumps each time colour support is queried.
 */
#pragma once

#include "common/log.h"

#include <atomic>

extern std::atomic<int> tty_can_use_colors_calls;
