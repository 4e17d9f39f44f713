// SHA-256 by libgcrypt, for the hash that names a file and the second one taken while it is sent.
#pragma once

#include <gcrypt.h>

#include <mutex>
#include <string>

inline void InitGcrypt() {
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

class CSha256 {
 public:
  CSha256() {
    InitGcrypt();
    if (gcry_md_open(&m_h, GCRY_MD_SHA256, 0) != 0) m_h = nullptr;
  }
  ~CSha256() {
    if (m_h) gcry_md_close(m_h);
  }
  CSha256(const CSha256&) = delete;
  CSha256& operator=(const CSha256&) = delete;
  bool IsValid() const { return m_h != nullptr; }
  void Update(const void* p, size_t n) { gcry_md_write(m_h, p, n); }
  // Lower-case hex.
  std::string Hex() {
    static const char HEX[] = "0123456789abcdef";
    const unsigned char* d = gcry_md_read(m_h, GCRY_MD_SHA256);
    std::string s;
    for (int i = 0; i < 32; ++i) {
      s += HEX[d[i] >> 4];
      s += HEX[d[i] & 15];
    }
    return s;
  }

 private:
  gcry_md_hd_t m_h = nullptr;
};
