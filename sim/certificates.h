// Throwaway keys and self-signed certificates for the simulator's HTTPS and the tests.

#pragma once

#include "common/free_with.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

using PkeyPtr = std::unique_ptr<EVP_PKEY, common::FreeWith<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, common::FreeWith<X509_free>>;

// A throwaway P-256 key and a self-signed certificate, made fresh in memory: nothing is ever
// shipped or reused, so no real credential can leak from here.
struct KeyAndCertificate {
    PkeyPtr key;
    X509Ptr cert;

    std::string certificate_pem() const;
    std::string key_pem() const; // unencrypted PKCS#8
};

// Self-signed for `common_name`, valid from an hour ago for `valid_hours`, with
// subjectAltName IP:127.0.0.1 and CA:TRUE, so the same certificate serves as a loopback
// HTTPS server certificate (a client trusts it by naming it as its CA bundle) and as the
// representative's made-up certificate for the certifier.
// Throws std::runtime_error when OpenSSL fails.
KeyAndCertificate make_self_signed(const std::string& common_name, long valid_hours = 24);

// Writes the certificate and its key as PEM; the key file is owner-only (0600).
void write_self_signed(const std::filesystem::path& certificate, const std::filesystem::path& key,
                       const std::string& common_name, long valid_hours);

// Why a certificate and key sent to the certifier are not usable, in Spanish; none when the
// certificate is an X.509 PEM that is in its validity period and the key is an unencrypted
// PEM private key that belongs to it.
//   ("", "") -> "el certificado no es un PEM X.509 válido"
std::optional<std::string> pem_problem(std::string_view certificate_pem, std::string_view key_pem);

} // namespace sim
