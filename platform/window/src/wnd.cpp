/*
 * Ties a C++ object to a window handle and routes the window's messages to it. Create binds the
 * object at the first message through t_pCreating, while SubclassWindow binds an existing window;
 * both keep the object pointer in the window's user data. StaticWindowProc reads that pointer and
 * calls Dispatch, which tries ProcessMessage first and falls back to DefWindowProc. WM_NCDESTROY
 * undoes the binding, and OnFinalMessage follows once no handler of the object is left on the
 * stack.
 */
#include "bkwin.h"

#include <map>
#include <string>

namespace {

const wchar_t BKWIN_DEFAULT_CLASS[] = L"BkWindow";

// The object whose window is being created on this thread: bound at the first message the
// window receives (WM_GETMINMAXINFO comes before WM_NCCREATE for top-level windows).
thread_local CWindowImpl* t_pCreating = nullptr;

// Procedures of the system classes we built classes on, by our class name.
std::map<std::wstring, WNDPROC>& SuperProcs()
{
    static std::map<std::wstring, WNDPROC> s_map;
    return s_map;
}

// Finds the system procedure by class name, for windows that no longer have an object to hold it.
WNDPROC FindSuperProc(HWND hWnd)
{
    wchar_t szClass[256] = {};
    if (!::GetClassNameW(hWnd, szClass, 256)) return nullptr;
    auto it = SuperProcs().find(szClass);
    return it == SuperProcs().end() ? nullptr : it->second;
}

}  // namespace

CWindowImpl::CWindowImpl() = default;

CWindowImpl::~CWindowImpl()
{
    if (m_hWnd && ::IsWindow(m_hWnd)) {
        // The derived part is gone already: unbind first so no message reaches the map.
        HWND hWnd = m_hWnd;
        // Clears m_hWnd too, hence the local copy for the destroy call.
        Unbind();
        ::DestroyWindow(hWnd);
    }
}

bool CWindowImpl::ProcessMessage(CWndMsg&)
{
    return false;
}

WNDPROC CWindowImpl::GetWindowProc()
{
    return &CWindowImpl::StaticWindowProc;
}

// Called with a handle whose window is already unbound, when the object's dispatch depth is back
// to 0.
void CWindowImpl::OnFinalMessage(HWND)
{
}

HWND CWindowImpl::Create(const CWndCreate& cs)
{
    if (m_hWnd) {
        ::SetLastError(ERROR_ALREADY_INITIALIZED);
        return nullptr;
    }
    HINSTANCE hInst = g_appModule.GetModuleInstance();
    std::wstring strClass;
    if (cs.pszBaseClass && *cs.pszBaseClass) {
        // For example, base class "Edit" gives "BkEdit": a copy of the system class that runs our
        // procedure and hands unhandled messages to the original one.
        strClass = std::wstring(L"Bk") + cs.pszBaseClass;
        if (SuperProcs().find(strClass) == SuperProcs().end()) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            if (!::GetClassInfoExW(nullptr, cs.pszBaseClass, &wc)) return nullptr;
            WNDPROC pfnBase = wc.lpfnWndProc;
            wc.lpfnWndProc = GetWindowProc();
            wc.hInstance = hInst;
            wc.lpszClassName = strClass.c_str();
            // Our class may not carry CS_GLOBALCLASS of the system one.
            wc.style &= ~CS_GLOBALCLASS;
            if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
            SuperProcs()[strClass] = pfnBase;
        }
        // Must be set before CreateWindowExW, which already sends messages that DefWindowProc
        // forwards to it.
        m_pfnSuperProc = SuperProcs()[strClass];
    } else {
        strClass = cs.pszClassName ? cs.pszClassName : BKWIN_DEFAULT_CLASS;
        WNDCLASSEXW wcOld{};
        wcOld.cbSize = sizeof(wcOld);
        // An already registered class is used as it is, so the style, cursor and background in cs
        // count only for the first window of a class name.
        if (!::GetClassInfoExW(hInst, strClass.c_str(), &wcOld)) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.style = cs.uClassStyle;
            wc.lpfnWndProc = GetWindowProc();
            wc.hInstance = hInst;
            wc.hCursor = cs.hCursor ? cs.hCursor : ::LoadCursorW(nullptr, (LPCWSTR)IDC_ARROW);
            wc.hbrBackground = cs.hbrBackground;
            wc.lpszClassName = strClass.c_str();
            if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
        }
        m_pfnSuperProc = nullptr;
    }
    m_bSubclassed = false;

    int x = cs.rc.left, y = cs.rc.top, cx = CW_USEDEFAULT, cy = CW_USEDEFAULT;
    // CW_USEDEFAULT in right or bottom asks for a default size and must not enter the subtraction.
    // Otherwise left 10 and right 210 give a width of 200.
    if (cs.rc.right != CW_USEDEFAULT) cx = cs.rc.right - cs.rc.left;
    if (cs.rc.bottom != CW_USEDEFAULT) cy = cs.rc.bottom - cs.rc.top;
    // For a child window this parameter carries the control identifier instead of a menu.
    HMENU hMenu = (cs.dwStyle & WS_CHILD) ? (HMENU)(UINT_PTR)cs.uId : nullptr;

    CWindowImpl* pPrev = t_pCreating;
    t_pCreating = this;
    HWND hWnd = ::CreateWindowExW(cs.dwExStyle, strClass.c_str(), cs.pszTitle ? cs.pszTitle : L"", cs.dwStyle,
                                  x, y, cx, cy, cs.hWndParent, hMenu, hInst, this);
    // Still this only if no message arrived to claim it; left in place, it would bind the next
    // window created on this thread to this object.
    if (t_pCreating == this) t_pCreating = pPrev;
    if (!hWnd) {
        // Saved first, because the calls in Unbind can overwrite the error the caller needs.
        DWORD dwErr = ::GetLastError();
        if (m_hWnd) Unbind();
        ::SetLastError(dwErr);
    }
    return hWnd;
}

BOOL CWindowImpl::SubclassWindow(HWND hWnd)
{
    if (m_hWnd || !hWnd || !::IsWindow(hWnd)) return FALSE;
    // The user data slot will hold our pointer, so a window that already uses it is refused.
    if (::GetWindowLongPtrW(hWnd, GWLP_USERDATA) != 0) return FALSE;
    // The pointer is stored before the procedure is swapped, so StaticWindowProc finds the object
    // from its first message on.
    m_hWnd = hWnd;
    ::SetWindowLongPtrW(hWnd, GWLP_USERDATA, (LONG_PTR)this);
    m_pfnSuperProc = (WNDPROC)::SetWindowLongPtrW(hWnd, GWLP_WNDPROC, (LONG_PTR)GetWindowProc());
    m_bSubclassed = true;
    return TRUE;
}

HWND CWindowImpl::UnsubclassWindow()
{
    // Only a subclassed window can be detached; one made by Create stays bound until it is
    // destroyed.
    if (!m_hWnd || !m_bSubclassed) return nullptr;
    HWND hWnd = m_hWnd;
    Unbind();
    return hWnd;
}

BOOL CWindowImpl::DestroyWindow()
{
    if (!m_hWnd) return FALSE;
    // WM_NCDESTROY arrives during this call, so m_hWnd is cleared by Unbind and OnFinalMessage may
    // have run before it returns.
    return ::DestroyWindow(m_hWnd);
}

// Uses m_hWnd, so it has to run before Unbind clears the handle.
LRESULT CWindowImpl::DefWindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (m_pfnSuperProc) return ::CallWindowProcW(m_pfnSuperProc, m_hWnd, uMsg, wParam, lParam);
    return ::DefWindowProcW(m_hWnd, uMsg, wParam, lParam);
}

CWindowImpl* CWindowImpl::FromHandle(HWND hWnd)
{
    if (!hWnd) return nullptr;
    // Only windows that run our procedure carry our object in their user data.
    if ((WNDPROC)::GetWindowLongPtrW(hWnd, GWLP_WNDPROC) != &CWindowImpl::StaticWindowProc) return nullptr;
    return reinterpret_cast<CWindowImpl*>(::GetWindowLongPtrW(hWnd, GWLP_USERDATA));
}

void CWindowImpl::Unbind()
{
    if (!m_hWnd) return;
    if (m_bSubclassed) {
        // If someone else has subclassed the window since, restoring our saved procedure would cut
        // theirs out of the chain.
        if ((WNDPROC)::GetWindowLongPtrW(m_hWnd, GWLP_WNDPROC) == GetWindowProc())
            ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, (LONG_PTR)m_pfnSuperProc);
        m_bSubclassed = false;
        m_pfnSuperProc = nullptr;
    }
    ::SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
    m_hWnd = nullptr;
}

LRESULT CALLBACK CWindowImpl::StaticWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto* pThis = reinterpret_cast<CWindowImpl*>(::GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    if (!pThis && t_pCreating && !t_pCreating->m_hWnd) {
        pThis = t_pCreating;
        // Cleared at once, so a window created by a handler during this creation does not bind to
        // the same object.
        t_pCreating = nullptr;
        pThis->m_hWnd = hWnd;
        ::SetWindowLongPtrW(hWnd, GWLP_USERDATA, (LONG_PTR)pThis);
    }
    if (!pThis) {
        // Unbound (the object is gone or detached): the class's own default.
        WNDPROC pfn = FindSuperProc(hWnd);
        return pfn ? ::CallWindowProcW(pfn, hWnd, uMsg, wParam, lParam) : ::DefWindowProcW(hWnd, uMsg, wParam, lParam);
    }
    return pThis->Dispatch(hWnd, uMsg, wParam, lParam);
}

LRESULT CWindowImpl::Dispatch(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    CWndMsg msg{hWnd, uMsg, wParam, lParam, 0};
    // Handlers can cause nested messages; the previous pointer is put back so the outer handler
    // sees its own message again.
    CWndMsg* pPrev = m_pCurrentMsg;
    m_pCurrentMsg = &msg;
    ++m_nDepth;
    bool bHandled = ProcessMessage(msg);
    LRESULT lResult = bHandled ? msg.lResult : DefWindowProc(uMsg, wParam, lParam);
    --m_nDepth;
    m_pCurrentMsg = pPrev;

    if (uMsg == WM_NCDESTROY) {
        // Order: default procedure (done above), unbind, then the final call.
        Unbind();
        // Example: a handler at depth 1 destroys the window, and WM_NCDESTROY runs at depth 2.
        // Back at depth 1 the handle is only noted; the outer Dispatch reaches 0 and makes the
        // final call below.
        if (m_nDepth > 0) {
            m_hWndFinal = hWnd;   // an outer handler is still on the stack
            return lResult;
        }
        OnFinalMessage(hWnd);
        return lResult;
    }
    if (m_nDepth == 0 && m_hWndFinal) {
        HWND hGone = m_hWndFinal;
        m_hWndFinal = nullptr;
        OnFinalMessage(hGone);   // may delete this: nothing after it
    }
    return lResult;
}
