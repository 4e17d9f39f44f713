// handles.h - move-only owners of kernel handles, find handles and modules.
//
// Each is empty by default, has Get/Release/Reset, and frees what it holds when it goes; copying
// is deleted (a copyable owner would close twice). They are one template, CScopedResource, told
// by a small traits type what "none" is and how to free.
#pragma once

#include <windows.h>

// TTraits: Type, None() (what an empty owner holds), IsValid(h) (there is something to free) and
// Free(h).
template <class TTraits>
class CScopedResource {
 public:
  using Type = typename TTraits::Type;

  CScopedResource() = default;
  explicit CScopedResource(Type h) : m_h(h) {}
  ~CScopedResource() { Reset(); }
  CScopedResource(CScopedResource&& other) noexcept : m_h(other.Release()) {}
  CScopedResource& operator=(CScopedResource&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  CScopedResource(const CScopedResource&) = delete;
  CScopedResource& operator=(const CScopedResource&) = delete;

  Type Get() const { return m_h; }
  bool IsValid() const { return TTraits::IsValid(m_h); }
  explicit operator bool() const { return IsValid(); }
  Type Release() {
    Type h = m_h;
    m_h = TTraits::None();
    return h;
  }
  void Reset(Type h = TTraits::None()) {
    if (IsValid()) TTraits::Free(m_h);
    m_h = h;
  }

 private:
  Type m_h = TTraits::None();
};

// A kernel handle (file, thread, process, event, snapshot, token); both NULL and
// INVALID_HANDLE_VALUE mean "none".
struct SKernelHandleTraits {
  using Type = HANDLE;
  static HANDLE None() { return nullptr; }
  static bool IsValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Free(HANDLE h) { ::CloseHandle(h); }
};
using CScopedHandle = CScopedResource<SKernelHandleTraits>;

// An open listing of a folder (FindFirstFileW); FindClose when it goes.
struct SFindHandleTraits {
  using Type = HANDLE;
  static HANDLE None() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void Free(HANDLE h) { ::FindClose(h); }
};
using CFindHandle = CScopedResource<SFindHandleTraits>;

// A module from LoadLibrary; FreeLibrary when it goes.
struct SModuleTraits {
  using Type = HMODULE;
  static HMODULE None() { return nullptr; }
  static bool IsValid(HMODULE h) { return h != nullptr; }
  static void Free(HMODULE h) { ::FreeLibrary(h); }
};
using CScopedModule = CScopedResource<SModuleTraits>;
