// The TLS identity phones recognise the PC by: a self-signed P-256 certificate kept as
// "lan-cert.pem" and "lan-key.pem" in the data directory, and its SHA-256 fingerprint.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vire {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A TLS server credential: one certificate and its private key.
struct TLSCredential {
    std::unique_ptr<X509, X509Free> cert;
    std::unique_ptr<EVP_PKEY, PKeyFree> key;
};

struct CertResult {
    TLSCredential cred; // empty on error
    std::string error;  // "" on success
};

// Loads the pair from dir, or makes, writes and loads a new one when loading fails for any
// reason.
CertResult loadOrCreateCert(const std::string& dir);

// SHA-256 of the certificate's DER as 64 lowercase hex characters.
std::string fingerprint(const TLSCredential& cred);

} // namespace vire
