// Windows helper for the Wine tests: puts one certificate into the ROOT store, as a user
// who trusts a CA on Windows would. The certificate comes as its DER in base64 (a PEM
// file's body), on the command line:
//
//   add_root.exe MIIBkTCCATe...

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: add_root.exe <certificate DER in base64>\n");
    return 2;
  }
  DWORD size = 0;
  if (!CryptStringToBinaryA(argv[1], 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr) || size == 0) {
    std::fprintf(stderr, "add_root.exe: not base64: error %lu\n", GetLastError());
    return 2;
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(argv[1], 0, CRYPT_STRING_BASE64, der.data(), &size, nullptr, nullptr)) {
    std::fprintf(stderr, "add_root.exe: not base64: error %lu\n", GetLastError());
    return 2;
  }
  if (!CertAddEncodedCertificateToSystemStoreA("ROOT", der.data(), size)) {
    std::fprintf(stderr, "CertAddEncodedCertificateToSystemStoreA: error %lu\n", GetLastError());
    return 1;
  }
  return 0;
}
