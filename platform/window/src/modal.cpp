#include "bkwin.h"

INT_PTR CModalLoop::Run(HWND hWnd, HWND hWndOwner)
{
    if (m_bRunning || !hWnd || !::IsWindow(hWnd)) return -1;
    m_hWnd = hWnd;
    m_bEnd = false;
    m_bRunning = true;
    m_nResult = -1;   // what a window that vanishes without End gives

    bool bOwnerDisabled = false;
    if (hWndOwner && ::IsWindow(hWndOwner) && ::IsWindowEnabled(hWndOwner)) {
        ::EnableWindow(hWndOwner, FALSE);
        bOwnerDisabled = true;
    }

    MSG msg;
    while (!m_bEnd && ::IsWindow(hWnd)) {
        BOOL bRet = ::GetMessageW(&msg, nullptr, 0, 0);
        if (bRet == -1) break;
        if (bRet == 0) {
            // The outer loop must see the quit too.
            ::PostQuitMessage((int)msg.wParam);
            m_nResult = -1;
            break;
        }
        if (m_pfnPreTranslate && m_pfnPreTranslate(m_pPreContext, msg)) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }

    // Enable the owner before the modal window hides, so activation returns to it.
    if (bOwnerDisabled && ::IsWindow(hWndOwner)) ::EnableWindow(hWndOwner, TRUE);
    m_bRunning = false;
    m_hWnd = nullptr;
    return m_nResult;
}

void CModalLoop::End(INT_PTR nResult)
{
    m_nResult = nResult;
    m_bEnd = true;
    // Wake GetMessage so the loop sees the flag at once.
    if (m_hWnd && ::IsWindow(m_hWnd)) ::PostMessageW(m_hWnd, WM_NULL, 0, 0);
    else ::PostThreadMessageW(::GetCurrentThreadId(), WM_NULL, 0, 0);
}
