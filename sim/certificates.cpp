// The throwaway keys and certificates declared in sim/certificates.h, over OpenSSL.

#include "sim/certificates.h"

#include "common/free_with.h"
#include "common/fs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <climits>
#include <random>
#include <stdexcept>
#include <utility>

namespace sim {
namespace {

using BioPtr = std::unique_ptr<BIO, common::FreeWith<BIO_free>>;

// Turns a failed OpenSSL step into an exception, so make_self_signed can run its steps in a row.
// The short `what` names the step that failed.
void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("certificado de prueba: ") + what);
    }
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into memory the BIO still owns, so the text is copied out before the
    // caller's BioPtr frees it.
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A memory BIO that reads `bytes` without copying; nullptr when they do not fit an int.
BioPtr read_bio(std::string_view bytes) {
    // BIO_new_mem_buf takes an int and reads a negative length as "use strlen", so a size above
    // INT_MAX must never reach the cast. The BIO only borrows the bytes, which have to outlive it.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return nullptr;
    }
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Refuses to prompt for a pass phrase: an encrypted key is simply not usable here.
int no_password(char*, int, int, void*) {
    // A negative length makes the PEM read fail. With a null callback OpenSSL would ask for the
    // phrase on the terminal and block the request.
    return -1;
}

} // namespace

std::string KeyAndCertificate::certificate_pem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr && PEM_write_bio_X509(bio.get(), cert.get()) == 1, "PEM");
    return bio_text(bio.get());
}

std::string KeyAndCertificate::key_pem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0,
                                                       nullptr, nullptr) == 1,
            "PEM");
    return bio_text(bio.get());
}

KeyAndCertificate make_self_signed(const std::string& common_name, long valid_hours) {
    KeyAndCertificate out;
    out.key.reset(EVP_EC_gen("P-256"));
    require(out.key != nullptr, "llave");
    out.cert.reset(X509_new());
    require(out.cert != nullptr, "X509_new");
    X509* cert = out.cert.get();
    // X.509 versions count from zero: 2 means v3, the version that allows the extensions added
    // below.
    require(X509_set_version(cert, 2) == 1, "versión");
    static std::atomic<long> serial{1};
    // The mask keeps the random part non-negative and the counter starts at 1, so the serial is at
    // least 1. The counter is atomic because certificates may be made on several threads.
    std::random_device random;
    ASN1_INTEGER_set(X509_get_serialNumber(cert),
                     static_cast<long>(random() & 0x7fffffff) + serial++);
    // Starting an hour back tolerates clocks that run slightly behind. With valid_hours 24 the end
    // is 86400 seconds from now, a span of 25 hours in total.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), valid_hours * 3600);
    require(X509_set_pubkey(cert, out.key.get()) == 1, "llave pública");
    X509_NAME* name = X509_get_subject_name(cert);
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                       -1, -1, 0) == 1,
            "CN");
    // Issuer equal to subject is what makes it self-signed. `name` belongs to the certificate and
    // must not be freed here.
    require(X509_set_issuer_name(cert, name) == 1, "emisor");
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        // X509_add_ext stores a copy, so this object is still ours to free on each turn.
        std::unique_ptr<X509_EXTENSION, common::FreeWith<X509_EXTENSION_free>> ext(
            X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
        require(ext != nullptr, "extensión");
        require(X509_add_ext(cert, ext.get(), -1) == 1, "extensión");
    }
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's length, hence the test for more than zero.
    require(X509_sign(cert, out.key.get(), EVP_sha256()) > 0, "firma");
    return out;
}

void write_self_signed(const std::filesystem::path& certificate, const std::filesystem::path& key,
                       const std::string& common_name, long valid_hours) {
    KeyAndCertificate made = make_self_signed(common_name, valid_hours);
    // The key goes first, so that once the new certificate is in place its key is there too.
    common::fs::write_file_atomic(key, made.key_pem(), common::fs::Mode::OwnerOnly);
    common::fs::write_file_atomic(certificate, made.certificate_pem());
}

std::optional<std::string> pem_problem(std::string_view certificate_pem, std::string_view key_pem) {
    BioPtr cert_bio = read_bio(certificate_pem);
    X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, no_password, nullptr)
                          : nullptr);
    if (!cert) {
        // OpenSSL keeps failures in a per-thread queue. Left there, they could be taken for the
        // error of a later, unrelated call, such as one on a TLS connection.
        ERR_clear_error();
        return "el certificado no es un PEM X.509 válido";
    }
    BioPtr key_bio = read_bio(key_pem);
    PkeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_password, nullptr)
                        : nullptr);
    if (!key) {
        ERR_clear_error();
        return "la llave privada no es un PEM válido (o está cifrada)";
    }
    // A negative result means the given time is already past. Expiry is looked at before the key
    // match, so an expired pair is reported as expired even when the key is also wrong.
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0) {
        return "el certificado está vencido";
    }
    if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0) {
        return "el certificado todavía no es válido";
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return "la llave privada no corresponde al certificado";
    }
    return std::nullopt;
}

} // namespace sim
