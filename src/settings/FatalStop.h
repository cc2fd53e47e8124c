// The one way the library ends the process on a fatal error.
#pragma once

#include "settings/LogSeverity.h"

// Writes the line to "Kestova_exit.log" (replacing an older one), prints it on
// standard output, logs it at severity severe when the logger can take it,
// flushes and ends the process with exit code -1. The line should end with
// "\n". No destructor runs (_exit), so a held library lock does not matter.
[[noreturn]] void fatalStop(const char* line);

// The same stop with the forms a caller's table gives: the exit file takes
// line as it is; standard output takes it with or without its line end; the
// log takes it without its line end at severity sev.
[[noreturn]] void fatalStopAs(const char* line, bool stdoutLineEnd, LogSeverity sev);

// fatalStop with a printf format, cut at 4,000 characters.
[[noreturn]] void fatalStopf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The same from a thread that holds csLogger (the logger itself): the line goes
// to the exit file and standard output only, no lock is taken.
[[noreturn]] void fatalStopLoggerHeldf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Makes a failed allocation anywhere in the process end it through the fatal
// stop (exit code -1) instead of throwing, so that no catch-all handler can
// swallow it. Installed once; later calls do nothing.
void installOutOfMemoryStop();
