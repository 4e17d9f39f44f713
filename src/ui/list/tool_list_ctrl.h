// CToolListCtrl: the results list of the main window, one row per detection, each a check box
// and the detection text. It keeps and draws its own rows (no system list view).
//
// Threads: the window thread creates, draws and handles the mouse; the row operations below may
// also be called from worker threads (cleaning, upload). Each takes the rows' lock; view updates
// that must run on the window thread are posted to it when called elsewhere.
#pragma once

#include <windows.h>

#include <string>

#include "list_rows.h"

constexpr UINT LIST_CTRL_ID = 9002;

class CToolListCtrl {
public:
    CToolListCtrl();
    ~CToolListCtrl();
    CToolListCtrl(const CToolListCtrl&) = delete;
    CToolListCtrl& operator=(const CToolListCtrl&) = delete;

    // Window creation (window thread): a child of hWndParent; creates the view and the bar too.
    HWND Create(HWND hWndParent, UINT nCtrlId = LIST_CTRL_ID, DWORD dwStyle = WS_CHILD | WS_CLIPCHILDREN);
    HWND GetHwnd() const;
    void SetItemHeight(int nHeight);
    // Receiver of WM_LIST_CHECK_CHANGED; the control's parent when none is set.
    void SetNotifyWindow(HWND hWnd);

    // Row operations (any thread).
    int AddItem(const wchar_t* pszKey, UINT uStyle);
    // A row with its first cell in one step (see CListRowStore::AddItemWithText).
    int AddItemWithText(const wchar_t* pszKey, UINT uStyle, const wchar_t* pszText);
    int AddSubItem(int nRow, const wchar_t* pszText, int nKind, int nAlign, int nFlag);
    int GetItemCount() const;
    int GetCheckedCount() const;
    int GetCheckedItemText(int nRow, std::wstring& strText) const;
    void CheckAll(int nValue);
    int DeleteItem(int nRow);
    int DeleteAllItems();
    void SetColumnWidth(int nCol, int nWidth);
};
