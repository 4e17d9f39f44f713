// crash_guard.h - a crash must never look like a result.
//
// Without a guard a fault (in the engine, say) ends the process with whatever code the system
// picks, which a caller of the console front-end reads as "found" or "clean". InstallCrashGuard
// sets an unhandled-exception filter and a handler for C++ exceptions that nobody caught; either
// writes one line, "<program>: internal error: ...", to standard error or to the debugger output,
// and ends the process with CRASH_EXIT_CODE.
//
// The line is written by a thread of its own that waits for the fault: a thread that overflowed
// its stack has too little left to format and write anything. GuardThreadStack reserves stack for
// the filter on the calling thread (the threads of the program call it when they start).
#pragma once

// The exit code of an internal error.
constexpr int CRASH_EXIT_CODE = 3;

enum ECrashOutput { CRASH_TO_STDERR, CRASH_TO_DEBUGGER };

// Once, at the start of the process, on its main thread (which it also guards).
void InstallCrashGuard(const wchar_t* pszProgram, ECrashOutput eOutput);

// On every thread the program starts.
void GuardThreadStack();

// Writes "<program>: internal error: <what>" where the guard writes and ends the process with
// CRASH_EXIT_CODE (for a failure the program itself detects, such as a worker gone without a word).
[[noreturn]] void ReportInternalError(const wchar_t* pszWhat);
