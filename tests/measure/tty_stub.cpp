// The logger asks the program whether it may colour its output; tests never do.
bool tty_can_use_colors() { return false; }
bool tty_enable_ansi() { return false; }
