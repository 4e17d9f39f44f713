// scoped_handle.h - a move-only owner of a kernel handle.
#pragma once

#include <windows.h>

// Null is the one empty state: INVALID_HANDLE_VALUE, which CreateFileW returns on failure, is
// stored as null too, so a single bool test covers both kinds of failure and neither reaches
// CloseHandle.
class CKernelHandle {
 public:
  CKernelHandle() = default;
  explicit CKernelHandle(HANDLE h) : m_h(Valid(h) ? h : nullptr) {}
  ~CKernelHandle() { Close(); }
  CKernelHandle(const CKernelHandle&) = delete;
  CKernelHandle& operator=(const CKernelHandle&) = delete;
  CKernelHandle(CKernelHandle&& other) noexcept : m_h(other.m_h) { other.m_h = nullptr; }
  CKernelHandle& operator=(CKernelHandle&& other) noexcept {
    // Without this test a self-move would close the handle and leave the object empty.
    if (this != &other) {
      Close();
      m_h = other.m_h;
      other.m_h = nullptr;
    }
    return *this;
  }

  HANDLE Get() const { return m_h; }
  explicit operator bool() const { return m_h != nullptr; }
  void Reset(HANDLE h = nullptr) {
    Close();
    m_h = Valid(h) ? h : nullptr;
  }
  void Close() {
    if (m_h) ::CloseHandle(m_h);
    m_h = nullptr;
  }

 private:
  static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  HANDLE m_h = nullptr;
};
