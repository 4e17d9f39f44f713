// handles.h - move-only owners of kernel handles, find handles and modules.
//
// Each is empty by default, has Get/Release/Reset, and frees what it holds when it goes; copying
// is deleted (a copyable owner would close twice).
#pragma once

#include <windows.h>

// A kernel handle (file, thread, process, event, snapshot, token); both NULL and
// INVALID_HANDLE_VALUE mean "none".
class CScopedHandle {
 public:
  CScopedHandle() = default;
  explicit CScopedHandle(HANDLE h) : m_h(h) {}
  ~CScopedHandle() { Reset(); }
  CScopedHandle(CScopedHandle&& other) noexcept : m_h(other.Release()) {}
  CScopedHandle& operator=(CScopedHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  CScopedHandle(const CScopedHandle&) = delete;
  CScopedHandle& operator=(const CScopedHandle&) = delete;

  HANDLE Get() const { return m_h; }
  bool IsValid() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return IsValid(); }
  HANDLE Release() {
    HANDLE h = m_h;
    m_h = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (IsValid()) ::CloseHandle(m_h);
    m_h = h;
  }

 private:
  HANDLE m_h = nullptr;
};

// An open listing of a folder (FindFirstFileW); FindClose when it goes.
class CFindHandle {
 public:
  CFindHandle() = default;
  ~CFindHandle() { Reset(); }
  CFindHandle(CFindHandle&& other) noexcept : m_h(other.m_h) { other.m_h = INVALID_HANDLE_VALUE; }
  CFindHandle& operator=(CFindHandle&& other) noexcept {
    if (this != &other) {
      Reset(other.m_h);
      other.m_h = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  CFindHandle(const CFindHandle&) = delete;
  CFindHandle& operator=(const CFindHandle&) = delete;

  HANDLE Get() const { return m_h; }
  bool IsValid() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
  explicit operator bool() const { return IsValid(); }
  void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (IsValid()) ::FindClose(m_h);
    m_h = h;
  }

 private:
  HANDLE m_h = INVALID_HANDLE_VALUE;
};

// A module from LoadLibrary; FreeLibrary when it goes.
class CScopedModule {
 public:
  CScopedModule() = default;
  explicit CScopedModule(HMODULE h) : m_h(h) {}
  ~CScopedModule() { Reset(); }
  CScopedModule(CScopedModule&& other) noexcept : m_h(other.Release()) {}
  CScopedModule& operator=(CScopedModule&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  CScopedModule(const CScopedModule&) = delete;
  CScopedModule& operator=(const CScopedModule&) = delete;

  HMODULE Get() const { return m_h; }
  explicit operator bool() const { return m_h != nullptr; }
  HMODULE Release() {
    HMODULE h = m_h;
    m_h = nullptr;
    return h;
  }
  void Reset(HMODULE h = nullptr) {
    if (m_h) ::FreeLibrary(m_h);
    m_h = h;
  }

 private:
  HMODULE m_h = nullptr;
};
