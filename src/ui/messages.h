// messages.h - the main window's messages, in one place: those the workers send it (the
// notification channel's, notify/notices.h: WM_SCAN_NOTIFY and its SN_* codes, WM_CLEAN_DONE,
// WM_SCAN_QUEUE_WAKE, the sweep UI states) and the window's own.
#pragma once

#include <windows.h>

#include "notify/notices.h"

// Posted by the results list when a click changes one row's check mark (wParam 0, lParam 0).
constexpr UINT WM_LIST_CHECK_CHANGED = 0x8899;

// Timer of the busy animation (item 8003), every TIMER_SPINNER_MS milliseconds.
constexpr UINT_PTR TIMER_SPINNER = 100001;
constexpr UINT TIMER_SPINNER_MS = 50;
