// SHA-256 in hex, the one digest the program computes (invoice fingerprints, the simulator's
// request prints).

#pragma once

#include <string>
#include <string_view>

namespace common {

// The SHA-256 of `bytes` in lower-case hex (64 characters). Throws common::Error with
// `failure_text` when the digest cannot be computed (OpenSSL out of memory).
std::string sha256_hex(std::string_view bytes, const std::string& failure_text);

} // namespace common
