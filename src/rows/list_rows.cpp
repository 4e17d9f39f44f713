#include "list_rows.h"

using CGuard = std::lock_guard<CListRowStore::CLock>;

int CListRowStore::AddItem(const wchar_t* pszKey, UINT uStyle) {
  auto pItem = std::make_unique<CListItem>();
  pItem->m_uStyle = uStyle;
  if (pszKey) pItem->m_strKey = pszKey;
  CGuard guard(m_csRows);
  m_aItems.push_back(std::move(pItem));
  return static_cast<int>(m_aItems.size()) - 1;
}

int CListRowStore::AddItemWithText(const wchar_t* pszKey, UINT uStyle, const wchar_t* pszText) {
  auto pItem = std::make_unique<CListItem>();
  pItem->m_uStyle = uStyle;
  if (pszKey) pItem->m_strKey = pszKey;
  pItem->m_aCells.emplace_back();
  if (pszText) pItem->m_aCells.back().m_strText = pszText;
  CGuard guard(m_csRows);
  m_aItems.push_back(std::move(pItem));
  return static_cast<int>(m_aItems.size()) - 1;
}

int CListRowStore::AddSubItem(int nRow, const wchar_t* pszText, int nKind, int nAlign, int nFlag) {
  CGuard guard(m_csRows);
  CListItem* pItem = ItemLocked(nRow);
  if (!pItem) return -1;
  CListCell cell;
  if (pszText) cell.m_strText = pszText;
  cell.m_nKind = nKind;
  cell.m_nAlign = nAlign;
  cell.m_nFlag = nFlag;
  pItem->m_aCells.push_back(std::move(cell));
  return static_cast<int>(pItem->m_aCells.size());
}

int CListRowStore::GetItemCount() const {
  CGuard guard(m_csRows);
  return CountLocked();
}

int CListRowStore::GetCheckedCount() const {
  CGuard guard(m_csRows);
  int nChecked = 0;
  for (const auto& pItem : m_aItems)
    if (pItem->m_nChecked == 1) ++nChecked;
  return nChecked;
}

bool CListRowStore::AnyCheckedText(const std::function<bool(const std::wstring&)>& fnTest) const {
  CGuard guard(m_csRows);
  for (const auto& pItem : m_aItems)
    if (pItem->m_nChecked == 1 && !pItem->m_aCells.empty() && fnTest(pItem->m_aCells.front().m_strText))
      return true;
  return false;
}

int CListRowStore::GetCheckedItemText(int nRow, std::wstring& strText) const {
  CGuard guard(m_csRows);
  if (nRow < 0 || nRow >= CountLocked()) return 0;
  const CListItem& item = *m_aItems[nRow];
  if (item.m_nChecked != 1 || item.m_aCells.empty()) return 0;
  strText = item.m_aCells.front().m_strText;
  return 1;
}

void CListRowStore::CheckAll(int nValue) {
  CGuard guard(m_csRows);
  for (auto& pItem : m_aItems)
    if (pItem->m_uStyle & LIST_STYLE_CHECKBOX) pItem->m_nChecked = nValue;
}

int CListRowStore::DeleteItem(int nRow) {
  std::unique_ptr<CListItem> pGone;  // freed after the lock is released
  {
    CGuard guard(m_csRows);
    if (nRow < 0 || nRow >= CountLocked()) return 0;
    pGone = std::move(m_aItems[nRow]);
    m_aItems.erase(m_aItems.begin() + nRow);
    // The row and what the list keeps for it go together, so that row i stays row i.
    if (m_pObserver) m_pObserver->OnRowRemovedLocked(nRow);
  }
  NotifyRowsChanged();
  return 1;
}

void CListRowStore::NotifyRowsChanged() const {
  if (m_pObserver) m_pObserver->OnRowsChanged();
}

int CListRowStore::DeleteAllItems() {
  std::vector<std::unique_ptr<CListItem>> aGone;
  {
    CGuard guard(m_csRows);
    aGone.swap(m_aItems);
  }
  return static_cast<int>(aGone.size());
}

void CListRowStore::SetColumnWidth(int nCol, int nWidth) {
  if (nWidth <= 0) return;
  CGuard guard(m_csRows);
  m_mapColWidth[nCol] = nWidth;
}

int CListRowStore::GetColumnWidth(int nCol) {
  CGuard guard(m_csRows);
  return m_mapColWidth[nCol];
}

CListItem* CListRowStore::ItemLocked(int nRow) {
  if (nRow < 0 || nRow >= CountLocked()) return nullptr;
  return m_aItems[nRow].get();
}
