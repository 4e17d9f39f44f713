// ui_probe.exe - looks at the running AptSweep.exe from another process, for the window tests.
//
//   ui_probe.exe zorder           the program's top-level windows in z-order, top first, one a line
//                                 ("Z <class> <visible> <left> <top> <right> <bottom>"), then
//                                 "stack ok" or "stack bad: ..." (exit 1): every visible shadow
//                                 lies behind the window it belongs to (the visible window it
//                                 surrounds by 4 px).
//   ui_probe.exe watch SECONDS [STOPFILE]
//                                 for that long, a WM_NULL sent to the main window every 5 ms
//                                 (each waits until the window thread handles it) and the tip
//                                 window looked at with each probe; prints "tip shown T L T R B",
//                                 "tip hidden T" and "gap MS at T" (a probe over 200 ms) as they
//                                 happen, T in ms of the system clock (Unix time, as the shell's
//                                 date +%s%3N), and at the end "gap max MS at T" and "gaps over
//                                 200: N"; its first line is "watch start T". With STOPFILE (a
//                                 Windows path), the watch also ends once that file exists.
//   ui_probe.exe ready            waits until the program's windows are drawn and answering: the
//                                 main window's thread has handled a message sent after none of its
//                                 visible windows (dialogs, shadows, their child windows) had
//                                 anything left to paint.
//                                 Prints "ready" or, after 20 s, "not ready: ..." (exit 1).
//   ui_probe.exe sync             returns once the main window's thread has handled a message sent
//                                 now: everything it was given before is done ("sync", or exit 1).
//   ui_probe.exe tree WHAT [ARG]  the selected item of the tree in the program's visible dialog that
//                                 has one (the system's folder browser): waits until it is the root
//                                 ("root"), another item than ARG ("moved ARG"), open with its
//                                 children listed ("open"), or named ARG, ignoring case ("is ARG");
//                                 "show" waits for nothing. Prints "item HANDLE EXPANDED CHILDREN
//                                 TEXT" of the item it ends on; after 10 s "not so: " and that line
//                                 (exit 1).
//
// Every wait has an end: a probe gives up after 5 s, the watch after its seconds, ready after 20 s,
// and the main window is looked for for 10 s.
#include <windows.h>
#include <commctrl.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct SWin {
    HWND hWnd;
    std::wstring strClass;
    bool bVisible;
    RECT rc;
};

// The system clock in ms since 1970 (Wine's is the host's).
double ClockMs() {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    const ULONGLONG ull = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<double>(ull / 10000ULL - 11644473600000ULL);
}

double NowMs() {
    static LARGE_INTEGER liFreq{};
    if (!liFreq.QuadPart) ::QueryPerformanceFrequency(&liFreq);
    LARGE_INTEGER li;
    ::QueryPerformanceCounter(&li);
    return static_cast<double>(li.QuadPart) * 1000.0 / static_cast<double>(liFreq.QuadPart);
}

HWND FindMainWindow() {
    for (int i = 0; i < 100; ++i) {
        if (HWND hWnd = ::FindWindowW(L"BkDialogWndClass", L"AptSweep")) return hWnd;
        ::Sleep(100);
    }
    return nullptr;
}

// The top-level windows of the main window's process, top of the z-order first.
std::vector<SWin> ProcessWindows(HWND hMain) {
    DWORD dwPid = 0;
    ::GetWindowThreadProcessId(hMain, &dwPid);
    std::vector<SWin> vec;
    for (HWND h = ::GetTopWindow(nullptr); h; h = ::GetWindow(h, GW_HWNDNEXT)) {
        DWORD dw = 0;
        ::GetWindowThreadProcessId(h, &dw);
        if (dw != dwPid) continue;
        wchar_t szClass[128] = L"";
        ::GetClassNameW(h, szClass, 128);
        if (!std::wcscmp(szClass, L"IME")) continue;
        SWin w{h, szClass, ::IsWindowVisible(h) != FALSE, {}};
        ::GetWindowRect(h, &w.rc);
        vec.push_back(w);
    }
    return vec;
}

bool Surrounds(const RECT& rcShadow, const RECT& rc) {
    return rcShadow.left == rc.left - 4 && rcShadow.top == rc.top - 4 && rcShadow.right == rc.right + 4 &&
           rcShadow.bottom == rc.bottom + 4;
}

int ZOrder(HWND hMain) {
    const std::vector<SWin> vec = ProcessWindows(hMain);
    for (const SWin& w : vec) {
        std::printf("Z %ls %d %ld %ld %ld %ld %p\n", w.strClass.c_str(), w.bVisible ? 1 : 0, w.rc.left, w.rc.top,
                    w.rc.right, w.rc.bottom, static_cast<void*>(w.hWnd));
    }
    std::string strBad;
    for (size_t i = 0; i < vec.size(); ++i) {
        if (!vec[i].bVisible || vec[i].strClass == L"BkShadowWndClass") continue;
        for (size_t j = 0; j < vec.size(); ++j) {
            if (!vec[j].bVisible || vec[j].strClass != L"BkShadowWndClass" || !Surrounds(vec[j].rc, vec[i].rc)) continue;
            if (j < i) {
                char sz[160];
                std::snprintf(sz, sizeof sz, "the shadow of %ls lies above it; ", vec[i].strClass.c_str());
                strBad += sz;
            }
        }
    }
    if (!strBad.empty()) {
        std::printf("stack bad: %s\n", strBad.c_str());
        return 1;
    }
    std::printf("stack ok\n");
    return 0;
}

HWND FindTip(HWND hMain) {
    DWORD dwPid = 0;
    ::GetWindowThreadProcessId(hMain, &dwPid);
    for (HWND h = ::FindWindowExW(nullptr, nullptr, L"AptCustomTip", nullptr); h;
         h = ::FindWindowExW(nullptr, h, L"AptCustomTip", nullptr)) {
        DWORD dw = 0;
        ::GetWindowThreadProcessId(h, &dw);
        if (dw == dwPid) return h;
    }
    return nullptr;
}

bool Answers(HWND hWnd) {
    DWORD_PTR dwResult = 0;
    return ::SendMessageTimeoutW(hWnd, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &dwResult) != 0;
}

// Appends "class (l,t,r,b) " to *pstr when hWnd is visible and has something left to paint.
void AddPendingPaint(HWND hWnd, std::string* pstr) {
    RECT rc{};
    if (!::IsWindowVisible(hWnd) || !::GetUpdateRect(hWnd, &rc, FALSE)) return;
    wchar_t szClass[128] = L"";
    ::GetClassNameW(hWnd, szClass, 128);
    char sz[200];
    std::snprintf(sz, sizeof sz, "%ls (%ld,%ld,%ld,%ld) ", szClass, rc.left, rc.top, rc.right, rc.bottom);
    *pstr += sz;
}

BOOL CALLBACK AddChildPendingPaint(HWND hChild, LPARAM lParam) {
    AddPendingPaint(hChild, reinterpret_cast<std::string*>(lParam));
    return TRUE;
}

// The visible windows of the main window's thread, and their child windows (the results list),
// that still have something to paint.
std::string PendingPaint(HWND hMain) {
    const DWORD dwThread = ::GetWindowThreadProcessId(hMain, nullptr);
    std::string str;
    for (const SWin& w : ProcessWindows(hMain)) {
        if (!w.bVisible || ::GetWindowThreadProcessId(w.hWnd, nullptr) != dwThread) continue;
        AddPendingPaint(w.hWnd, &str);
        ::EnumChildWindows(w.hWnd, AddChildPendingPaint, reinterpret_cast<LPARAM>(&str));
    }
    return str;
}

int Ready(HWND hMain) {
    const double tEnd = NowMs() + 20000;
    std::string strWhy;
    while (NowMs() < tEnd) {
        // Nothing left to paint, then a message handled after that, and still nothing to paint:
        // the thread has been through its loop with the picture drawn.
        if (!::IsWindowVisible(hMain)) {
            strWhy = "the main window is not visible";
        } else if (!(strWhy = PendingPaint(hMain)).empty()) {
            strWhy = "still to paint: " + strWhy;
        } else if (!Answers(hMain)) {
            strWhy = "the main window does not answer";
        } else if ((strWhy = PendingPaint(hMain)).empty()) {
            std::printf("ready\n");
            return 0;
        }
        ::Sleep(20);
    }
    std::printf("not ready: %s\n", strWhy.c_str());
    return 1;
}

struct STreeItem {
    HTREEITEM hItem = nullptr;
    bool bExpanded = false;
    bool bChildren = false;
    std::wstring strText;
};

HWND FindTree(HWND hMain) {
    for (const SWin& w : ProcessWindows(hMain)) {
        if (!w.bVisible) continue;
        if (HWND hTree = ::FindWindowExW(w.hWnd, nullptr, WC_TREEVIEWW, nullptr)) return hTree;
    }
    return nullptr;
}

// The text of an item of a tree in another process: the item record and its text buffer live in
// memory of that process while the tree fills them.
std::wstring TreeItemText(HWND hTree, HTREEITEM hItem) {
    DWORD dwPid = 0;
    ::GetWindowThreadProcessId(hTree, &dwPid);
    HANDLE hProcess = ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, dwPid);
    if (!hProcess) return L"";
    constexpr int cchText = 260;
    const SIZE_T cb = sizeof(TVITEMW) + cchText * sizeof(wchar_t);
    std::wstring strText;
    if (BYTE* pRemote = static_cast<BYTE*>(::VirtualAllocEx(hProcess, nullptr, cb, MEM_COMMIT, PAGE_READWRITE))) {
        TVITEMW item{};
        item.mask = TVIF_TEXT;
        item.hItem = hItem;
        item.pszText = reinterpret_cast<wchar_t*>(pRemote + sizeof(TVITEMW));
        item.cchTextMax = cchText;
        wchar_t szText[cchText] = L"";
        DWORD_PTR dwResult = 0;
        if (::WriteProcessMemory(hProcess, pRemote, &item, sizeof item, nullptr) &&
            ::SendMessageTimeoutW(hTree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(pRemote), SMTO_NORMAL, 5000,
                                  &dwResult) &&
            dwResult && ::ReadProcessMemory(hProcess, item.pszText, szText, sizeof szText, nullptr)) {
            szText[cchText - 1] = 0;
            strText = szText;
        }
        ::VirtualFreeEx(hProcess, pRemote, 0, MEM_RELEASE);
    }
    ::CloseHandle(hProcess);
    return strText;
}

LRESULT TreeSend(HWND hTree, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    DWORD_PTR dwResult = 0;
    return ::SendMessageTimeoutW(hTree, uMsg, wParam, lParam, SMTO_NORMAL, 5000, &dwResult) ? dwResult : 0;
}

STreeItem SelectedTreeItem(HWND hTree) {
    STreeItem item;
    item.hItem = reinterpret_cast<HTREEITEM>(TreeSend(hTree, TVM_GETNEXTITEM, TVGN_CARET, 0));
    if (!item.hItem) return item;
    item.bExpanded = (TreeSend(hTree, TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(item.hItem), TVIS_EXPANDED) &
                      TVIS_EXPANDED) != 0;
    item.bChildren = TreeSend(hTree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(item.hItem)) != 0;
    item.strText = TreeItemText(hTree, item.hItem);
    return item;
}

int Tree(HWND hMain, const wchar_t* pszWhat, const wchar_t* pszArg) {
    const double tEnd = NowMs() + 10000;
    STreeItem item;
    bool bSo = false;
    for (;;) {
        HWND hTree = FindTree(hMain);
        if (hTree) {
            item = SelectedTreeItem(hTree);
            const HTREEITEM hRoot = reinterpret_cast<HTREEITEM>(TreeSend(hTree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
            if (!std::wcscmp(pszWhat, L"show")) bSo = true;
            else if (!std::wcscmp(pszWhat, L"root")) bSo = item.hItem && item.hItem == hRoot;
            else if (!std::wcscmp(pszWhat, L"open")) bSo = item.bExpanded && item.bChildren;
            else if (!std::wcscmp(pszWhat, L"moved") && pszArg)
                bSo = item.hItem && reinterpret_cast<UINT_PTR>(item.hItem) != std::wcstoul(pszArg, nullptr, 16);
            else if (!std::wcscmp(pszWhat, L"is") && pszArg) bSo = item.hItem && !_wcsicmp(item.strText.c_str(), pszArg);
        }
        if (bSo || NowMs() >= tEnd) break;
        ::Sleep(20);
    }
    std::printf("%sitem %lx %d %d %ls\n", bSo ? "" : "not so: ", static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(item.hItem)),
                item.bExpanded ? 1 : 0, item.bChildren ? 1 : 0, item.strText.c_str());
    return bSo ? 0 : 1;
}

int Watch(HWND hMain, double dSeconds, const wchar_t* pszStopFile) {
    const double tStart = NowMs();
    // Probe times are measured with the performance counter and printed on the system clock.
    const double dClockAtStart = ClockMs();
    auto Clock = [&](double t) { return dClockAtStart + (t - tStart); };
    double dMaxGap = 0, tMaxGap = 0;
    int nOver = 0;
    bool bTipShown = false;
    RECT rcTip{};
    std::printf("watch start %.0f\n", Clock(tStart));
    std::fflush(stdout);
    while (NowMs() - tStart < dSeconds * 1000.0) {
        if (pszStopFile && ::GetFileAttributesW(pszStopFile) != INVALID_FILE_ATTRIBUTES) break;
        const double t0 = NowMs();
        DWORD_PTR dwResult = 0;
        if (!::SendMessageTimeoutW(hMain, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &dwResult)) {
            if (!::IsWindow(hMain)) break;
        }
        const double dGap = NowMs() - t0;
        if (dGap > dMaxGap) {
            dMaxGap = dGap;
            tMaxGap = t0;
        }
        if (dGap > 200) {
            ++nOver;
            std::printf("gap %.0f at %.0f\n", dGap, Clock(t0));
        }
        HWND hTip = FindTip(hMain);
        const bool bShown = hTip && ::IsWindowVisible(hTip);
        RECT rc{};
        if (bShown) ::GetWindowRect(hTip, &rc);
        if (bShown && (!bTipShown || !::EqualRect(&rc, &rcTip))) {
            std::printf("tip shown %.0f %ld %ld %ld %ld\n", Clock(NowMs()), rc.left, rc.top, rc.right, rc.bottom);
        } else if (!bShown && bTipShown) {
            std::printf("tip hidden %.0f\n", Clock(NowMs()));
        }
        bTipShown = bShown;
        rcTip = rc;
        std::fflush(stdout);
        ::Sleep(5);
    }
    std::printf("gap max %.1f at %.0f\ngaps over 200: %d\n", dMaxGap, Clock(tMaxGap), nOver);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Plain line ends for the shell that reads the output.
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 2) {
        std::fprintf(stderr, "usage: ui_probe zorder | watch SECONDS [STOPFILE] | ready | sync | tree WHAT [ARG]\n");
        return 2;
    }
    HWND hMain = FindMainWindow();
    if (!hMain) {
        std::fprintf(stderr, "no main window\n");
        return 2;
    }
    if (!std::wcscmp(argv[1], L"zorder")) return ZOrder(hMain);
    if (!std::wcscmp(argv[1], L"watch") && argc > 2)
        return Watch(hMain, std::wcstod(argv[2], nullptr), argc > 3 ? argv[3] : nullptr);
    if (!std::wcscmp(argv[1], L"ready")) return Ready(hMain);
    if (!std::wcscmp(argv[1], L"tree") && argc > 2) return Tree(hMain, argv[2], argc > 3 ? argv[3] : nullptr);
    if (!std::wcscmp(argv[1], L"sync")) {
        if (!Answers(hMain)) {
            std::printf("the main window did not answer within 5 s\n");
            return 1;
        }
        std::printf("sync\n");
        return 0;
    }
    std::fprintf(stderr, "unknown command\n");
    return 2;
}
