// The encryption envelope of the export file: AES-256-CTR over the compressed stream and
// HMAC-SHA256 over salt, IV and ciphertext. Used by the writer and reader of exportfile.h.
//
//   HmacReader r(fd, path, 48, size - 80, &tracker);
//   r.setCrypto(TRY(newHmac(keys.macKey)), TRY(newCtrCipher(keys.aesKey, iv)), tag);
//   ... r.read(buf, n) ...;  TRY(r.verify());
#pragma once

#include <openssl/types.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/subcmd/snapshot/exportfile/exportfile.h"
#include "pkg/base/error.h"

namespace vt::snapshot {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const;
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const;
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// AES-256 in counter mode from the initial counter block `iv` (16 bytes).
Result<CipherCtx> newCtrCipher(const std::array<unsigned char, 32>& key, const unsigned char* iv);
// Transforms the bytes in place (encryption and decryption are the same operation).
Result<void> ctrApply(EVP_CIPHER_CTX* ctx, unsigned char* data, size_t n);
// HMAC-SHA256 under `key`.
Result<MacCtx> newHmac(const std::array<unsigned char, 32>& key);
Result<void> hmacUpdate(EVP_MAC_CTX* ctx, const void* data, size_t n);
// The tag over everything fed to the HMAC.
Result<std::array<unsigned char, kTagSize>> hmacFinal(EVP_MAC_CTX* ctx);
// n bytes from the system's random source, for salt, IV and temporary names.
Result<std::string> randomBytes(size_t n);

// The bytes [offset, offset + length) of a file, fed to the HMAC and then decrypted when a
// crypto context is set, and counted for progress.
class HmacReader {
public:
    HmacReader(int fd, std::string shown, off_t offset, uint64_t length, ProgressTracker* tracker);
    void setCrypto(MacCtx mac, CipherCtx cipher, const std::array<unsigned char, kTagSize>& tag);

    // Up to n bytes; 0 at the end.
    Result<size_t> read(unsigned char* buf, size_t n);
    bool atEnd() const { return left_ == 0; }

    // Compares the tag over the whole ciphertext in constant time; what is still unread goes
    // through the MAC first. The verdict is kept: a later call answers as the first did.
    Result<void> verify();

private:
    int fd_;
    std::string shown_;
    off_t pos_;
    uint64_t left_;
    ProgressTracker* tracker_;
    MacCtx mac_;
    CipherCtx cipher_;
    std::array<unsigned char, kTagSize> tag_{};
    std::optional<Result<void>> verdict_;
};

}  // namespace vt::snapshot
