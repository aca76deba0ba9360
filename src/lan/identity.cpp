#include "lan/identity.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <optional>
#include <unistd.h>

#include "config/config.h"
#include "platform/platform.h"

namespace vire {

namespace {

template <auto freeFn> struct Freer {
    template <class T> void operator()(T* p) const { freeFn(p); }
};
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION_free>>;
using CertPtr = decltype(TLSCredential::cert);
using KeyPtr = decltype(TLSCredential::key);

const std::string certFile = "lan-cert.pem";
const std::string keyFile = "lan-key.pem";

// What failed plus OpenSSL's reason; the error queue is emptied so that nothing stale is reported
// by a later call.
std::string opensslError(const std::string& what) {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    ERR_clear_error();
    return reason ? what + ": " + reason : what;
}

// An encrypted file must fail to load, not wait for a passphrase on the terminal.
int refusePassphrase(char*, int, int, void*) {
    return -1;
}

BioPtr readOnlyBio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The first CERTIFICATE block is the certificate; the key must belong to it.
CertResult parsePair(const std::string& certPem, const std::string& keyPem) {
    TLSCredential cred;
    cred.cert.reset(
        PEM_read_bio_X509(readOnlyBio(certPem).get(), nullptr, refusePassphrase, nullptr));
    if (!cred.cert) return {{}, opensslError(certFile)};
    cred.key.reset(
        PEM_read_bio_PrivateKey(readOnlyBio(keyPem).get(), nullptr, refusePassphrase, nullptr));
    if (!cred.key) return {{}, opensslError(keyFile)};
    if (X509_check_private_key(cred.cert.get(), cred.key.get()) != 1)
        return {{}, opensslError(keyFile + " does not belong to " + certFile)};
    return {std::move(cred), ""};
}

CertResult loadPair(const std::string& dir) {
    std::string certPem, keyPem;
    if (!readWholeFile(dir + "/" + certFile, certPem) ||
        !readWholeFile(dir + "/" + keyFile, keyPem))
        return {{}, "unreadable"};
    return parsePair(certPem, keyPem);
}

// 15 random bytes: every serial from 0 to 2^120 - 1 is equally likely.
bool setRandomSerial(X509* cert) {
    unsigned char bytes[15];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    BignumPtr serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool setSelfSignedName(X509* cert, const std::string& commonName) {
    X509_NAME* name = X509_get_subject_name(cert);
    const auto* text = reinterpret_cast<const unsigned char*>(commonName.data());
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text,
                                      static_cast<int>(commonName.size()), -1, 0) == 1 &&
           X509_set_issuer_name(cert, name) == 1;
}

// Calendar years, as a person would count them: the same date and time 30 years on (29 February
// becomes 1 March when that year has none).
time_t thirtyYearsLater(time_t t) {
    tm date{};
    gmtime_r(&t, &date);
    date.tm_year += 30;
    return timegm(&date);
}

// An hour of slack before now, for phones whose clock runs a little behind.
bool setValidity(X509* cert, time_t now) {
    return ASN1_TIME_adj(X509_getm_notBefore(cert), now, 0, -3600) != nullptr &&
           ASN1_TIME_set(X509_getm_notAfter(cert), thirtyYearsLater(now)) != nullptr;
}

bool addExtension(X509* cert, int nid, const char* value) {
    ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Only the listed extensions are added: OpenSSL adds key identifiers only when asked to.
CertPtr makeCertificate(EVP_PKEY* key) {
    CertPtr cert(X509_new());
    const bool made =
        cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 && setRandomSerial(cert.get()) &&
        setSelfSignedName(cert.get(), "Vire · " + hostName()) &&
        setValidity(cert.get(), time(nullptr)) && X509_set_pubkey(cert.get(), key) == 1 &&
        addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
        addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
        X509_sign(cert.get(), key, EVP_sha256()) > 0;
    if (!made) cert.reset();
    return cert;
}

template <class Write> std::optional<std::string> pemText(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return std::nullopt;
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// "Traditional" is the SEC 1 structure under the "EC PRIVATE KEY" label.
std::optional<std::string> keyPemText(EVP_PKEY* key) {
    return pemText([key](BIO* bio) {
        return PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr,
                                                    nullptr);
    });
}

std::optional<std::string> certPemText(X509* cert) {
    return pemText([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

CertResult createPair(const std::string& dir) {
    const KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return {{}, opensslError("generating the key")};
    const CertPtr cert = makeCertificate(key.get());
    if (!cert) return {{}, opensslError("creating the certificate")};
    const std::optional<std::string> keyPem = keyPemText(key.get());
    if (!keyPem) return {{}, opensslError("encoding the key")};
    const std::optional<std::string> certPem = certPemText(cert.get());
    if (!certPem) return {{}, opensslError("encoding the certificate")};
    // Key first: a key without its certificate fails to load next time and is simply replaced.
    if (std::string error = writeFile0600(dir + "/" + keyFile, *keyPem); !error.empty())
        return {{}, error};
    if (std::string error = writeFile0600(dir + "/" + certFile, *certPem); !error.empty())
        return {{}, error};
    return parsePair(*certPem, *keyPem);
}

} // namespace

CertResult loadOrCreateCert(const std::string& dir) {
    if (CertResult loaded = loadPair(dir); loaded.error.empty()) return loaded;
    return createPair(dir);
}

std::string fingerprint(const TLSCredential& cred) {
    const int size = cred.cert ? i2d_X509(cred.cert.get(), nullptr) : 0;
    if (size <= 0) return "";
    std::string der(static_cast<size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cred.cert.get(), &out);
    return sha256Hex(der);
}

} // namespace vire
