// The logger asks the program for its terminal capabilities; tests have none.
bool tty_can_use_colors() {
    return false;
}

bool tty_enable_ansi() {
    return false;
}
