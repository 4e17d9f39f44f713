// notices.h - what the workers tell the window: the messages, the codes of WM_SCAN_NOTIFY and what
// each code carries.
//
// A string carried by a notice (a BSTR in wParam) belongs to the receiver from the moment it is
// queued or posted; the receiver frees it with SysFreeString once its text has been copied.
#pragma once

#include <windows.h>

// Worker-to-window notification, posted: lParam is one of the SN_* codes, wParam its argument.
constexpr UINT WM_SCAN_NOTIFY = WM_USER + 100;
// Sent (not posted) by the cleaning worker when its run has ended; it waits for the handling.
constexpr UINT WM_CLEAN_DONE = WM_USER + 101;
// Posted to the window when the notice queue turns non-empty; the window then drains the queue.
constexpr UINT WM_SCAN_QUEUE_WAKE = WM_USER + 102;

// WM_SCAN_NOTIFY codes (lParam) and what wParam carries.
constexpr int SN_FINISHED = 1;      // the sweep UI state to apply (SCAN_UI_FINISHED)
constexpr int SN_DETECTION = 2;     // BSTR: the detection text
constexpr int SN_PROGRESS = 3;      // unsigned percentage done
constexpr int SN_UPLOAD_DONE = 4;   // the number of files that could not be reported (0: all were)
constexpr int SN_CURRENT_FILE = 5;  // BSTR: the file in hand

// A code only the console front-end asks for (the window never sees it): a file or folder that the
// sweep could not check. The argument is the path as a BSTR, the notice's detail its SCAN_SKIP_*
// reason.
constexpr UINT SN_FILE_SKIPPED = 100;
// Codes of the live step that only the console front-end asks for (the window gets its live
// findings as SN_DETECTION rows). SN_LIVE_PROCESS: the running process a live file was found in
// (EncodeLiveOwner), right before each of that file's SN_DETECTION notices. SN_LIVE_FINDING: a
// connection or hosts entry that matched (EncodeLiveFinding), the sid in the detail.
constexpr UINT SN_LIVE_PROCESS = 101;
constexpr UINT SN_LIVE_FINDING = 102;

// Sweep UI states: the states the window shows a sweep in; SN_FINISHED carries the last one.
constexpr int SCAN_UI_IDLE = 1;
constexpr int SCAN_UI_SCANNING = 2;
constexpr int SCAN_UI_FINISHED = 3;
