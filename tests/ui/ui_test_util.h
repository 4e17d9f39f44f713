// Helpers of the window tests: bounded message pumping and a plain top-level host window that
// records the messages it is asked to watch.
#pragma once

#include <windows.h>

#include <functional>
#include <vector>

#include "bkwin.h"

// Dispatches messages for up to nMs milliseconds, or until bDone says so. Never waits longer.
inline bool PumpUntil(const std::function<bool()>& bDone, DWORD nMs) {
    const ULONGLONG ullEnd = GetTickCount64() + nMs;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (bDone && bDone()) return true;
        const ULONGLONG ullNow = GetTickCount64();
        if (ullNow >= ullEnd) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(ullEnd - ullNow, 10)), QS_ALLINPUT);
    }
}
inline void PumpFor(DWORD nMs) { PumpUntil(nullptr, nMs); }

// Top-level window; counts the messages listed in m_aWatch.
class CTestHost : public CWindowImpl {
public:
    std::vector<UINT> m_aWatch;
    std::vector<MSG> m_aSeen;

    HWND CreateHost(int cx, int cy, LPCWSTR pszTitle = L"test host") {
        CWndCreate cs;
        cs.rc = {50, 50, 50 + cx, 50 + cy};
        cs.pszTitle = pszTitle;
        cs.dwStyle = WS_POPUP | WS_CLIPCHILDREN;
        cs.pszClassName = L"AptTestHost";
        HWND hWnd = Create(cs);
        // Not activated: Wine then leaves the window to itself rather than to a window manager,
        // and hiding or destroying it does not wait for one that Xvfb does not have.
        if (hWnd) ::ShowWindow(hWnd, SW_SHOWNOACTIVATE);
        return hWnd;
    }
    int Count(UINT uMsg) const {
        int n = 0;
        for (const MSG& m : m_aSeen) n += m.message == uMsg;
        return n;
    }
    bool ProcessMessage(CWndMsg& msg) override {
        for (UINT u : m_aWatch) {
            if (u == msg.uMsg) {
                m_aSeen.push_back(MSG{msg.hWnd, msg.uMsg, msg.wParam, msg.lParam});
                msg.lResult = 0;
                return true;
            }
        }
        return false;
    }
};
