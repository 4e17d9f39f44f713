// The results list's rows: records, column widths and the row operations, behind one lock.
//
// The rows are read and changed from worker threads (cleaning, upload) while the window thread
// draws and hit-tests them, so every operation takes m_csRows. The lock is recursive because the
// list view holds it for a whole paint and calls back into the owner, which takes it again.
// Nothing here touches a window: the list that shows the rows hears of removals and changes
// through IRowStoreObserver. Callers never send a message to another thread's window while they
// hold the lock.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>  // lock_guard
#include <string>
#include <vector>

// Row style bits.
constexpr UINT LIST_STYLE_CHECKBOX = 2;

// Colour of a cell's text when the row is neither hot nor checked.
constexpr COLORREF LIST_CLR_CELL_TEXT = RGB(152, 161, 172);

struct CListCell {
  std::wstring m_strText;
  COLORREF m_clrText = LIST_CLR_CELL_TEXT;
  int m_nKind = 0;   // 0 = plain text
  int m_nAlign = 2;  // 2 = left
  int m_nFlag = 0;
};

struct CListItem {
  UINT m_uStyle = 0;
  std::wstring m_strKey;
  std::vector<CListCell> m_aCells;
  int m_nChecked = 0;
  RECT m_rect{};  // content coordinates, written by the drawing
};

// A recursive lock with the standard lock()/unlock() names, on a critical section: recursive by
// nature, and fair enough under Wine for a thread that takes it in a tight loop.
class CRowLock {
 public:
  CRowLock() { InitializeCriticalSection(&m_cs); }
  ~CRowLock() { DeleteCriticalSection(&m_cs); }
  CRowLock(const CRowLock&) = delete;
  CRowLock& operator=(const CRowLock&) = delete;
  void lock() { EnterCriticalSection(&m_cs); }
  void unlock() { LeaveCriticalSection(&m_cs); }

 private:
  CRITICAL_SECTION m_cs;
};

// What the list showing the rows hears of changes made through the store (from any thread).
class IRowStoreObserver {
 public:
  // With the rows' lock held, right after row nRow was removed: what the list keeps per row goes
  // with it.
  virtual void OnRowRemovedLocked(int nRow) = 0;
  // Without the lock, after rows were removed or their marks changed: the list redraws.
  virtual void OnRowsChanged() = 0;

 protected:
  ~IRowStoreObserver() = default;
};

class CListRowStore {
 public:
  using CLock = CRowLock;

  CListRowStore() = default;
  CListRowStore(const CListRowStore&) = delete;
  CListRowStore& operator=(const CListRowStore&) = delete;

  // Index of the new (unchecked, cell-less) row.
  int AddItem(const wchar_t* pszKey, UINT uStyle);
  // A row and its first cell in one step, so that a worker deleting rows meanwhile cannot make
  // the cell land on another row. Index of the new row.
  int AddItemWithText(const wchar_t* pszKey, UINT uStyle, const wchar_t* pszText);
  // Number of cells of the row after the append, -1 when the row does not exist.
  int AddSubItem(int nRow, const wchar_t* pszText, int nKind, int nAlign, int nFlag);
  int GetItemCount() const;
  int GetCheckedCount() const;
  // True when the first cell's text of a checked row satisfies fnTest (called with the lock held).
  bool AnyCheckedText(const std::function<bool(const std::wstring&)>& fnTest) const;
  // 1 and the first cell's text when the row is checked; 0 and strText untouched otherwise
  // (also for a row that does not exist or has no cell).
  int GetCheckedItemText(int nRow, std::wstring& strText) const;
  // Rows with a check box get the mark; the others keep theirs.
  void CheckAll(int nValue);
  // 1 when the row existed and was removed (the observer told), 0 (nothing changed) otherwise.
  int DeleteItem(int nRow);
  // Number of rows removed.
  int DeleteAllItems();
  // A width of 0 or less is ignored.
  void SetColumnWidth(int nCol, int nWidth);
  // A column not yet known is added with width 0.
  int GetColumnWidth(int nCol);

  // The list that shows the rows (null: none); set before any other thread uses the store.
  void SetObserver(IRowStoreObserver* pObserver) { m_pObserver = pObserver; }
  // Tells the observer that rows changed in place (a mark cleared under the lock, say).
  void NotifyRowsChanged() const;

  // For the drawing and the mouse, with the lock held by the caller.
  CLock& Lock() const { return m_csRows; }
  CListItem* ItemLocked(int nRow);
  int CountLocked() const { return static_cast<int>(m_aItems.size()); }

 private:
  mutable CLock m_csRows;
  IRowStoreObserver* m_pObserver = nullptr;
  std::map<int, int> m_mapColWidth;
  std::vector<std::unique_ptr<CListItem>> m_aItems;
};
