// Row operations of the results list, including their use from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rows/list_rows.h"

namespace {

// Three checkable rows "a", "b", "c", each with its one cell.
void FillAbc(CListRowStore& rows) {
  for (const wchar_t* psz : {L"a", L"b", L"c"}) {
    int nRow = rows.AddItem(L"ITEM", LIST_STYLE_CHECKBOX);
    ASSERT_EQ(1, rows.AddSubItem(nRow, psz, 0, 2, 0));
  }
}

std::wstring TextOf(CListRowStore& rows, int nRow) {
  std::lock_guard<CListRowStore::CLock> guard(rows.Lock());
  CListItem* pItem = rows.ItemLocked(nRow);
  return pItem && !pItem->m_aCells.empty() ? pItem->m_aCells[0].m_strText : L"<none>";
}

TEST(ListRows, AddGivesIndicesAndCellCounts) {
  CListRowStore rows;
  EXPECT_EQ(0, rows.AddItem(L"ITEM", 2));
  EXPECT_EQ(1, rows.AddItem(L"ITEM", 2));
  EXPECT_EQ(1, rows.AddSubItem(1, L"x", 0, 2, 0));
  EXPECT_EQ(2, rows.AddSubItem(1, L"y", 0, 2, 0));
  // Rows that do not exist: nothing is appended anywhere.
  EXPECT_EQ(-1, rows.AddSubItem(-1, L"z", 0, 2, 0));
  EXPECT_EQ(-1, rows.AddSubItem(2, L"z", 0, 2, 0));
  EXPECT_EQ(2, rows.GetItemCount());
  std::lock_guard<CListRowStore::CLock> guard(rows.Lock());
  EXPECT_TRUE(rows.ItemLocked(0)->m_aCells.empty());
  ASSERT_EQ(2u, rows.ItemLocked(1)->m_aCells.size());
  EXPECT_EQ(RGB(152, 161, 172), rows.ItemLocked(1)->m_aCells[0].m_clrText);
  EXPECT_EQ(L"ITEM", rows.ItemLocked(1)->m_strKey);
  EXPECT_EQ(0, rows.ItemLocked(1)->m_nChecked);
}

TEST(ListRows, CheckAllAndCheckedText) {
  CListRowStore rows;
  FillAbc(rows);
  rows.AddItem(L"PLAIN", 0);  // no check box: CheckAll leaves it alone
  std::wstring strText = L"sentinel";
  EXPECT_EQ(0, rows.GetCheckedItemText(1, strText));
  EXPECT_EQ(L"sentinel", strText);

  rows.CheckAll(1);
  EXPECT_EQ(3, rows.GetCheckedCount());
  EXPECT_EQ(1, rows.GetCheckedItemText(1, strText));
  EXPECT_EQ(L"b", strText);
  // Checked row without a cell, and rows outside the list: 0, text untouched.
  strText = L"sentinel";
  {
    std::lock_guard<CListRowStore::CLock> guard(rows.Lock());
    rows.ItemLocked(3)->m_nChecked = 1;
  }
  for (int nRow : {3, -1, 4}) {
    EXPECT_EQ(0, rows.GetCheckedItemText(nRow, strText)) << "row " << nRow;
    EXPECT_EQ(L"sentinel", strText) << "row " << nRow;
  }
  rows.CheckAll(0);
  EXPECT_EQ(1, rows.GetCheckedCount());  // the plain row kept its mark
}

TEST(ListRows, DeleteMovesRowsUpWithTheirMarks) {
  CListRowStore rows;
  FillAbc(rows);
  {
    std::lock_guard<CListRowStore::CLock> guard(rows.Lock());
    rows.ItemLocked(2)->m_nChecked = 1;
  }
  EXPECT_EQ(1, rows.DeleteItem(0));
  ASSERT_EQ(2, rows.GetItemCount());
  EXPECT_EQ(L"b", TextOf(rows, 0));
  EXPECT_EQ(L"c", TextOf(rows, 1));
  std::wstring strText;
  EXPECT_EQ(0, rows.GetCheckedItemText(0, strText));
  EXPECT_EQ(1, rows.GetCheckedItemText(1, strText));
  // A row that is not there is refused and nothing moves.
  EXPECT_EQ(0, rows.DeleteItem(2));
  EXPECT_EQ(0, rows.DeleteItem(-1));
  EXPECT_EQ(2, rows.GetItemCount());

  EXPECT_EQ(2, rows.DeleteAllItems());
  EXPECT_EQ(0, rows.GetItemCount());
  EXPECT_EQ(0, rows.GetCheckedCount());
}

TEST(ListRows, ColumnWidths) {
  CListRowStore rows;
  EXPECT_EQ(0, rows.GetColumnWidth(3));  // unknown column reads as 0
  rows.SetColumnWidth(0, 520);
  struct {
    int nWidth;
    int nExpected;
  } cases[] = {{0, 520}, {-5, 520}, {550, 550}, {1, 1}};
  for (const auto& c : cases) {
    rows.SetColumnWidth(0, c.nWidth);
    EXPECT_EQ(c.nExpected, rows.GetColumnWidth(0)) << "width " << c.nWidth;
  }
}

// A cleaning-like worker checks and deletes rows while another thread appends and reads them;
// every row ends up either deleted once or still present, never lost or doubled.
TEST(ListRows, WorkersAndWindowThreadShareTheRows) {
  CListRowStore rows;
  constexpr int N = 4000;
  std::atomic<bool> bDone{false};
  std::thread adder([&] {
    for (int i = 0; i < N; ++i) {
      rows.AddItemWithText(L"ITEM", LIST_STYLE_CHECKBOX, std::to_wstring(i).c_str());
    }
    bDone = true;
  });
  int nDeleted = 0;
  std::wstring strText;
  const ULONGLONG ullDeadline = GetTickCount64() + 30000;
  while ((!bDone || rows.GetItemCount() > 0) && GetTickCount64() < ullDeadline) {
    std::this_thread::yield();
    rows.CheckAll(1);
    // Walk from the end as the cleaning worker may; a concurrent append only adds rows.
    for (int nRow = rows.GetItemCount() - 1; nRow >= 0; --nRow) {
      if (rows.GetCheckedItemText(nRow, strText) && rows.DeleteItem(nRow)) ++nDeleted;
    }
  }
  adder.join();
  EXPECT_EQ(N, nDeleted);
  EXPECT_EQ(0, rows.GetItemCount());
}

}  // namespace
