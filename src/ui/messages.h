// messages.h - the program's own window messages, in one place.
//
// Workers reach the main window only through these. A string carried by a notification (a
// BSTR in wParam) belongs to the window from the moment it is posted; the window frees it with
// SysFreeString once its text has been copied.
#pragma once

#include <windows.h>

// Worker-to-window notification, posted: lParam is one of the SN_* codes, wParam its argument.
constexpr UINT WM_SCAN_NOTIFY = WM_USER + 100;
// Sent (not posted) by the cleaning worker when its run has ended; it waits for the handling.
constexpr UINT WM_CLEAN_DONE = WM_USER + 101;
// Posted by the results list when a click changes one row's check mark (wParam 0, lParam 0).
constexpr UINT WM_LIST_CHECK_CHANGED = 0x8899;

// WM_SCAN_NOTIFY codes (lParam) and what wParam carries.
constexpr int SN_FINISHED = 1;      // the sweep UI state to apply (SCAN_UI_FINISHED)
constexpr int SN_DETECTION = 2;     // BSTR: the detection text
constexpr int SN_PROGRESS = 3;      // unsigned percentage done
constexpr int SN_UPLOAD_DONE = 4;   // the number of files that could not be reported (0: all were)
constexpr int SN_CURRENT_FILE = 5;  // BSTR: the file in hand

// Sweep UI states (the argument of SetScanUIState).
constexpr int SCAN_UI_IDLE = 1;
constexpr int SCAN_UI_SCANNING = 2;
constexpr int SCAN_UI_FINISHED = 3;

// Timer of the busy animation (item 8003), every TIMER_SPINNER_MS milliseconds.
constexpr UINT_PTR TIMER_SPINNER = 100001;
constexpr UINT TIMER_SPINNER_MS = 50;
