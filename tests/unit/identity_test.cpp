#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "lan/identity.h"
#include "support/tempdir.h"

namespace vire {
namespace {

using test::createDirs;
using test::exists;
using test::modeOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr readBio(const std::string& text) {
    return {BIO_new_mem_buf(text.data(), int(text.size())), BIO_free};
}

BioPtr writeBio() {
    return {BIO_new(BIO_s_mem()), BIO_free};
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, size_t(size));
}

// The bytes of the first PEM block, decoded without interpreting them as a certificate.
std::string firstBlockBytes(const std::string& pem, const std::string& label) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    if (PEM_read_bio(readBio(pem).get(), &name, &header, &data, &size) != 1) return "";
    std::string bytes =
        label == name ? std::string(reinterpret_cast<char*>(data), size_t(size)) : "";
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return bytes;
}

std::string sha256HexOf(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::ostringstream hex;
    for (unsigned i = 0; i < size; ++i)
        hex << "0123456789abcdef"[digest[i] >> 4] << "0123456789abcdef"[digest[i] & 15];
    return hex.str();
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof name);
    return name;
}

time_t unixTime(const ASN1_TIME* t) {
    tm date{};
    ASN1_TIME_to_tm(t, &date);
    return timegm(&date);
}

tm utc(time_t t) {
    tm date{};
    gmtime_r(&t, &date);
    return date;
}

std::string pemOf(X509* cert) {
    auto bio = writeBio();
    PEM_write_bio_X509(bio.get(), cert);
    return bioText(bio.get());
}

// PKCS #8, the other common key label, which loading accepts as well.
std::string pkcs8PemOf(EVP_PKEY* key) {
    auto bio = writeBio();
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio.get());
}

// Nothing like the certificates this program makes: no name, no extensions, expired in 2001.
CertPtr expiredCert(EVP_PKEY* key) {
    CertPtr cert(X509_new());
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), 946684800);
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), 978307200);
    X509_set_pubkey(cert.get(), key);
    X509_sign(cert.get(), key, EVP_sha256());
    return cert;
}

std::string fingerprintOfFiles(const TempDir& dir) {
    return sha256HexOf(firstBlockBytes(readFile(dir / "lan-cert.pem"), "CERTIFICATE"));
}

TEST(Identity, FirstCallWritesBothFilesPrivately) {
    TempDir dir;
    const CertResult made = loadOrCreateCert(dir.path);
    ASSERT_EQ(made.error, "");
    EXPECT_TRUE(made.cred.cert && made.cred.key);

    const std::string key = readFile(dir / "lan-key.pem");
    const std::string cert = readFile(dir / "lan-cert.pem");
    EXPECT_EQ(key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << key;
    EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << cert;
    const std::regex oneBlock("-----BEGIN ([A-Z ]+)-----\n([A-Za-z0-9+/=]{64}\n)*"
                              "[A-Za-z0-9+/=]{1,64}\n-----END \\1-----\n");
    EXPECT_TRUE(std::regex_match(key, oneBlock)) << key;
    EXPECT_TRUE(std::regex_match(cert, oneBlock)) << cert;
    EXPECT_FALSE(firstBlockBytes(key, "EC PRIVATE KEY").empty());
    EXPECT_EQ(modeOf(dir / "lan-key.pem"), 0600u);
    EXPECT_EQ(modeOf(dir / "lan-cert.pem"), 0600u);
}

TEST(Identity, SecondCallLoadsTheSameIdentityWithoutRewriting) {
    TempDir dir;
    const std::string first = fingerprint(loadOrCreateCert(dir.path).cred);
    const std::string key = readFile(dir / "lan-key.pem");
    const std::string cert = readFile(dir / "lan-cert.pem");

    const CertResult again = loadOrCreateCert(dir.path);
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(X509_check_private_key(again.cred.cert.get(), again.cred.key.get()), 1);
    EXPECT_EQ(fingerprint(again.cred), first);
    EXPECT_EQ(readFile(dir / "lan-key.pem"), key);
    EXPECT_EQ(readFile(dir / "lan-cert.pem"), cert);
}

TEST(Identity, FingerprintIsSha256OfTheCertificateDerInLowercaseHex) {
    TempDir dir;
    const std::string fp = fingerprint(loadOrCreateCert(dir.path).cred);
    EXPECT_TRUE(std::regex_match(fp, std::regex("[0-9a-f]{64}"))) << fp;
    EXPECT_EQ(fp, fingerprintOfFiles(dir));
}

TEST(Identity, UsesAnyMatchingPairUnchangedAndTheFirstCertificateOfTheChain) {
    TempDir dir;
    const KeyPtr key(EVP_EC_gen("P-256"));
    const KeyPtr otherKey(EVP_EC_gen("P-256"));
    const std::string chain =
        pemOf(expiredCert(key.get()).get()) + pemOf(expiredCert(otherKey.get()).get());
    writeFile(dir / "lan-cert.pem", chain);
    writeFile(dir / "lan-key.pem", pkcs8PemOf(key.get()));

    const CertResult loaded = loadOrCreateCert(dir.path);
    EXPECT_EQ(loaded.error, "");
    EXPECT_EQ(fingerprint(loaded.cred), fingerprintOfFiles(dir));
    EXPECT_EQ(EVP_PKEY_eq(loaded.cred.key.get(), key.get()), 1);
    EXPECT_EQ(readFile(dir / "lan-cert.pem"), chain);
}

TEST(Identity, MakesANewIdentityWhenThePairDoesNotLoad) {
    const auto cert = [](const TempDir& dir) { return dir / "lan-cert.pem"; };
    const auto key = [](const TempDir& dir) { return dir / "lan-key.pem"; };
    const struct {
        const char* damage;
        std::function<void(const TempDir&)> apply;
    } cases[] = {
        {"certificate deleted", [&](const TempDir& d) { std::remove(cert(d).c_str()); }},
        {"key deleted", [&](const TempDir& d) { std::remove(key(d).c_str()); }},
        {"key of another identity",
         [&](const TempDir& d) {
             TempDir other;
             loadOrCreateCert(other.path);
             writeFile(key(d), readFile(key(other)));
         }},
        {"certificate cut in half",
         [&](const TempDir& d) {
             const std::string pem = readFile(cert(d));
             writeFile(cert(d), pem.substr(0, pem.size() / 2));
         }},
        {"garbage in both, files readable by all",
         [&](const TempDir& d) {
             writeFile(cert(d), "garbage");
             writeFile(key(d), "garbage");
             chmod(cert(d).c_str(), 0644);
             chmod(key(d).c_str(), 0644);
         }},
        {"key belongs to the second certificate, not the first",
         [&](const TempDir& d) {
             const KeyPtr first(EVP_EC_gen("P-256"));
             const KeyPtr second(EVP_EC_gen("P-256"));
             writeFile(cert(d), pemOf(expiredCert(first.get()).get()) +
                                    pemOf(expiredCert(second.get()).get()));
             writeFile(key(d), pkcs8PemOf(second.get()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        TempDir dir;
        const std::string before = fingerprint(loadOrCreateCert(dir.path).cred);
        c.apply(dir);

        const CertResult renewed = loadOrCreateCert(dir.path);
        EXPECT_EQ(renewed.error, "");
        const std::string fp = fingerprint(renewed.cred);
        EXPECT_NE(fp, before);
        EXPECT_EQ(fp, fingerprintOfFiles(dir));
        EXPECT_EQ(fingerprint(loadOrCreateCert(dir.path).cred), fp);
        EXPECT_EQ(modeOf(key(dir)), 0600u);
        EXPECT_EQ(modeOf(cert(dir)), 0600u);
    }
}

TEST(Identity, ReportsAFileThatCannotBeWrittenWithAnEmptyCredential) {
    const struct {
        const char* setting;
        std::function<std::string(const TempDir&)> dataDir;
        const char* fileInError;
        bool keyWritten; // the key goes first, so only a failing certificate leaves it behind
    } cases[] = {
        {"data directory under a regular file",
         [](const TempDir& d) {
             writeFile(d / "file", "x");
             return d / "file/Vire";
         },
         "lan-key.pem", false},
        {"certificate path taken by a directory",
         [](const TempDir& d) {
             createDirs(d / "lan-cert.pem");
             return d.path;
         },
         "lan-cert.pem", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        TempDir dir;
        const std::string dataDir = c.dataDir(dir);
        const CertResult result = loadOrCreateCert(dataDir);
        EXPECT_NE(result.error.find(c.fileInError), std::string::npos) << result.error;
        EXPECT_EQ(exists(dataDir + "/lan-key.pem"), c.keyWritten);
        EXPECT_FALSE(result.cred.cert);
        EXPECT_FALSE(result.cred.key);
    }
}

struct Certificate : ::testing::Test {
    TempDir dir;
    const time_t before = time(nullptr);
    const CertResult made = loadOrCreateCert(dir.path);
    const time_t after = time(nullptr);
    X509* cert() const { return made.cred.cert.get(); }

    void SetUp() override { ASSERT_EQ(made.error, ""); }
};

TEST_F(Certificate, NamesOnlyTheHostAsSubjectAndIssuer) {
    const X509_NAME* subject = X509_get_subject_name(cert());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
    const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                           size_t(ASN1_STRING_length(cn)));
    EXPECT_EQ(text, "Vire \xc2\xb7 " + hostName());
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert()), subject), 0);
}

TEST_F(Certificate, IsVersion3WithARandomSerialBelow2To120) {
    EXPECT_EQ(X509_get_version(cert()), X509_VERSION_3);
    const std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert()), nullptr), BN_free);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    EXPECT_LE(BN_num_bits(serial.get()), 120);

    TempDir other;
    const CertResult another = loadOrCreateCert(other.path);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert()),
                               X509_get0_serialNumber(another.cred.cert.get())),
              0);
}

TEST_F(Certificate, IsValidFromAnHourBeforeCreationFor30CalendarYears) {
    const time_t notBefore = unixTime(X509_get0_notBefore(cert()));
    EXPECT_GE(notBefore, before - 3600);
    EXPECT_LE(notBefore, after - 3600);

    // The same calendar date and time 30 years on; a 29 February moves to 1 March.
    const tm created = utc(notBefore + 3600);
    tm expected = created;
    expected.tm_year += 30;
    const tm normalised = utc(timegm(&expected));
    const tm notAfter = utc(unixTime(X509_get0_notAfter(cert())));
    EXPECT_EQ(notAfter.tm_year, normalised.tm_year);
    EXPECT_EQ(notAfter.tm_mon, normalised.tm_mon);
    EXPECT_EQ(notAfter.tm_mday, normalised.tm_mday);
    EXPECT_EQ(notAfter.tm_hour, created.tm_hour);
    EXPECT_EQ(notAfter.tm_min, created.tm_min);
    EXPECT_EQ(notAfter.tm_sec, created.tm_sec);

    // Thirty calendar years always hold leap days, so they are longer than 30 × 365 days.
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert()), X509_get0_notAfter(cert()));
    EXPECT_GT(days, 30 * 365);
}

TEST_F(Certificate, AllowsOnlyDigitalSignaturesForServerAuthentication) {
    EXPECT_EQ(X509_get_ext_count(cert()), 2);
    EXPECT_EQ(X509_get_key_usage(cert()), uint32_t(KU_DIGITAL_SIGNATURE));
    const int keyUsage = X509_get_ext_by_NID(cert(), NID_key_usage, -1);
    ASSERT_GE(keyUsage, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert(), keyUsage)), 1);

    const std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> purposes(
        static_cast<EXTENDED_KEY_USAGE*>(
            X509_get_ext_d2i(cert(), NID_ext_key_usage, nullptr, nullptr)),
        EXTENDED_KEY_USAGE_free);
    ASSERT_TRUE(purposes);
    ASSERT_EQ(sk_ASN1_OBJECT_num(purposes.get()), 1);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(purposes.get(), 0)), NID_server_auth);
}

TEST_F(Certificate, IsSignedWithSha256ByItsOwnP256Key) {
    EVP_PKEY* publicKey = X509_get0_pubkey(cert());
    EXPECT_TRUE(EVP_PKEY_is_a(publicKey, "EC"));
    char curve[64] = {};
    EVP_PKEY_get_group_name(publicKey, curve, sizeof curve, nullptr);
    EXPECT_EQ(OBJ_sn2nid(curve), NID_X9_62_prime256v1) << curve;
    EXPECT_EQ(X509_get_signature_nid(cert()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert(), publicKey), 1);
    EXPECT_EQ(X509_check_private_key(cert(), made.cred.key.get()), 1);
}

} // namespace
} // namespace vire
