// The one way the library ends the process on a fatal error.
#pragma once

// Writes the line to "Kestova_exit.log" (replacing an older one), prints it on
// standard output, logs it at severity severe when the logger can take it,
// flushes and ends the process with exit code -1. The line should end with
// "\n". No destructor runs (_exit), so a held library lock does not matter.
[[noreturn]] void fatalStop(const char* line);

// fatalStop with a printf format, cut at 4,000 characters.
[[noreturn]] void fatalStopf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
