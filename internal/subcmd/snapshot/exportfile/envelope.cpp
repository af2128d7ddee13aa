// The export file's envelope: AES-256-CTR, HMAC-SHA256, Argon2id keys and the authenticated reader.
#include "internal/subcmd/snapshot/exportfile/envelope.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vt::snapshot {

namespace {

// Wraps OpenSSL and Argon2 in Result-returning helpers and reads a byte range of a file through
// them. deriveKeys turns password and salt into a cipher key and a MAC key, from which
// newCtrCipher and newHmac build the contexts that HmacReader takes over in setCrypto. Each read
// feeds the MAC with ciphertext before decrypting it in place, and verify reads whatever is left
// and compares tags. Contexts carry running state, so bytes must pass through them once and in
// file order.
constexpr size_t kCopyBufferSize = size_t{1} << 20;
constexpr uint32_t kArgonTime = 1;
constexpr uint32_t kArgonMemoryKiB = 65536;
constexpr uint32_t kArgonLanes = 4;

// Reports the oldest queued error, then empties the queue so that leftovers are not blamed on a
// later, unrelated failure.
std::string opensslError() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

}  // namespace

// Finishes the context: no more data can be added afterwards, so call it once, after the last
// hmacUpdate.
Result<std::array<unsigned char, kTagSize>> hmacFinal(EVP_MAC_CTX* ctx) {
    std::array<unsigned char, kTagSize> tag{};
    size_t len = 0;
    if (EVP_MAC_final(ctx, tag.data(), &len, tag.size()) != 1 || len != tag.size()) {
        return errorf("HMAC: %s", opensslError());
    }
    return tag;
}

// RAND_bytes takes an int count, so n must fit in one.
Result<std::string> randomBytes(size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        return errorf("%s", opensslError());
    }
    return out;
}

void CipherCtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
void MacCtxFree::operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }

Result<CipherCtx> newCtrCipher(const std::array<unsigned char, 32>& key, const unsigned char* iv) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return errorf("%s", opensslError());
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv) != 1) {
        return errorf("%s", opensslError());
    }
    return ctx;
}

Result<void> ctrApply(EVP_CIPHER_CTX* ctx, unsigned char* data, size_t n) {
    // Counter mode keeps lengths, so the bytes are transformed in place.
    while (n > 0) {
        // EVP_EncryptUpdate takes an int length, hence pieces of at most 1 GiB: 2.5 GiB goes
        // through as 1, 1 and 0.5 GiB. The context keeps the counter between pieces.
        int chunk = static_cast<int>(std::min<size_t>(n, size_t{1} << 30));
        int outLen = 0;
        if (EVP_EncryptUpdate(ctx, data, &outLen, data, chunk) != 1 || outLen != chunk) {
            return errorf("AES-CTR: %s", opensslError());
        }
        data += chunk;
        n -= static_cast<size_t>(chunk);
    }
    return ok();
}

Result<MacCtx> newHmac(const std::array<unsigned char, 32>& key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return errorf("%s", opensslError());
    MacCtx ctx(EVP_MAC_CTX_new(mac));
    // The new context holds its own reference to the algorithm, so this one can be dropped whether
    // or not the creation succeeded.
    EVP_MAC_free(mac);
    if (!ctx) return errorf("%s", opensslError());
    char digest[] = "SHA256";
    // A length of 0 makes OpenSSL measure the string itself. The parameter wants a writable char
    // pointer, hence the local array.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return errorf("%s", opensslError());
    return ctx;
}

Result<void> hmacUpdate(EVP_MAC_CTX* ctx, const void* data, size_t n) {
    if (EVP_MAC_update(ctx, static_cast<const unsigned char*>(data), n) != 1) {
        return errorf("HMAC: %s", opensslError());
    }
    return ok();
}

HmacReader::HmacReader(int fd, std::string shown, off_t offset, uint64_t length, ProgressTracker* tracker)
    : fd_(fd), shown_(std::move(shown)), pos_(offset), left_(length), tracker_(tracker) {}

// Call before the first read, since bytes read earlier would miss both MAC and cipher. The MAC may
// already have absorbed data that precedes the range.
void HmacReader::setCrypto(MacCtx mac, CipherCtx cipher, const std::array<unsigned char, kTagSize>& tag) {
    mac_ = std::move(mac);
    cipher_ = std::move(cipher);
    tag_ = tag;
}

// May return fewer bytes than asked for; only 0 means the end, given a nonzero n. A file that ends
// before the promised length is an error, not an end.
Result<size_t> HmacReader::read(unsigned char* buf, size_t n) {
    if (left_ == 0 || n == 0) return size_t{0};
    n = static_cast<size_t>(std::min<uint64_t>(n, left_));
    ssize_t r;
    do {
        r = ::pread(fd_, buf, n, pos_);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return sysErr("read", shown_);
    if (r == 0) return errorf("read %s: unexpected end of file", shown_);
    size_t got = static_cast<size_t>(r);
    pos_ += r;
    left_ -= got;
    // The tag covers ciphertext, so the MAC must see the buffer before ctrApply overwrites it with
    // plaintext.
    if (mac_) TRY(hmacUpdate(mac_.get(), buf, got));
    if (cipher_) TRY(ctrApply(cipher_.get(), buf, got));
    if (tracker_) tracker_->addAndReport(got);
    return got;
}

Result<void> HmacReader::verify() {
    // The MAC can be finalized only once, so repeated calls must answer from the stored verdict.
    if (verdict_) return *verdict_;
    if (!mac_) {
        verdict_ = Result<void>(ok());
        return *verdict_;
    }
    std::vector<unsigned char> rest(kCopyBufferSize);
    while (left_ > 0) {
        // Going through read keeps the MAC, position and progress in step; the decrypted bytes are
        // discarded.
        auto r = read(rest.data(), rest.size());
        if (!r) {
            verdict_ = Result<void>(Unexpected(r.error()));
            return *verdict_;
        }
    }
    auto computed = hmacFinal(mac_.get());
    if (!computed) {
        verdict_ = Result<void>(Unexpected(computed.error()));
        return *verdict_;
    }
    if (CRYPTO_memcmp(computed->data(), tag_.data(), kTagSize) != 0) {
        verdict_ = Result<void>(errorf("HMAC mismatch: computed %x, expected %x",
                                       std::string(reinterpret_cast<const char*>(computed->data()), 8),
                                       std::string(reinterpret_cast<const char*>(tag_.data()), 8)));
    } else {
        verdict_ = Result<void>(ok());
    }
    return *verdict_;
}

Result<DerivedKeys> deriveKeys(std::string_view password, std::string_view salt) {
    std::array<unsigned char, 64> out{};
    // Time, memory and lane counts all influence the output, so changing one makes existing
    // encrypted files unreadable with the same password.
    int rc = argon2id_hash_raw(kArgonTime, kArgonMemoryKiB, kArgonLanes, password.data(), password.size(), salt.data(),
                               salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) return errorf("argon2id: %s", std::string(argon2_error_message(rc)));
    DerivedKeys keys;
    std::copy_n(out.begin(), 32, keys.aesKey.begin());
    std::copy_n(out.begin() + 32, 32, keys.macKey.begin());
    // Both keys are still in this buffer; OPENSSL_cleanse is a wipe the compiler may not optimize
    // away.
    OPENSSL_cleanse(out.data(), out.size());
    return keys;
}

}  // namespace vt::snapshot
