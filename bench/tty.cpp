// The fitting's logger asks whether it may colour its output: never here.
bool tty_can_use_colors() { return false; }
bool tty_enable_ansi() { return false; }
