// SHA-256 over OpenSSL, declared in common/digest.h.

#include "common/digest.h"

#include "common/error.h"

#include <openssl/evp.h>

#include <cstddef>

namespace common {

// Hashes the bytes in one EVP_Digest call, turns a failure into common::Error with the caller's
// text, and spells the digest out in hex.
std::string sha256_hex(std::string_view bytes, const std::string& failure_text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw Error(failure_text);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t{2} * size);
    for (unsigned int i = 0; i < size; ++i) {
        // High four bits first, so the byte 0xA7 becomes "a7".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

} // namespace common
