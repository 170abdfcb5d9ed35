#include "CertBuilder.h"
#include "internal/OpenSslHandles.h"

#include "Automation.h"
#include "csp/Containers.h"
#include "internal/Base64.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <strings.h>

namespace trumik::host {

namespace {

using trumik::platform::Asn1IntegerFree;
using trumik::platform::BignumFree;
using trumik::platform::BioFree;
using trumik::platform::OpenSslFree;
using trumik::platform::Pkcs8InfoFree;
using trumik::platform::UniqueX509;
using UniqueName = trumik::platform::UniqueX509Name;
using UniqueExtension = trumik::platform::UniqueX509Extension;

struct UsageName {
    const char* name;
    unsigned bit;
};
// The key usage bits as CryptoAPI numbers them in the first byte, and the
// two of the second byte shifted above it.
const UsageName kUsages[] = {
    {"digitalSignature", CERT_DIGITAL_SIGNATURE_KEY_USAGE},
    {"nonRepudiation", CERT_NON_REPUDIATION_KEY_USAGE},
    {"keyEncipherment", CERT_KEY_ENCIPHERMENT_KEY_USAGE},
    {"dataEncipherment", CERT_DATA_ENCIPHERMENT_KEY_USAGE},
    {"keyAgreement", CERT_KEY_AGREEMENT_KEY_USAGE},
    {"keyCertSign", CERT_KEY_CERT_SIGN_KEY_USAGE},
    {"cRLSign", CERT_CRL_SIGN_KEY_USAGE},
    {"encipherOnly", 0x01},
    {"decipherOnly", 0x8000},
};

bool SameIgnoringCase(const std::string& a, const char* b)
{
    return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Splits "A=x, B=y" (or "/A=x/B=y") into pairs; a backslash escapes the next
// character and double quotes may enclose a value.
bool SplitName(const std::string& text, std::vector<std::pair<std::string, std::string>>* out,
               std::string* error)
{
    bool slashForm = !text.empty() && text[0] == '/';
    char separator = slashForm ? '/' : ',';
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false;
    for (size_t i = slashForm ? 1 : 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            current += text[++i];
        } else if (c == '"' && !slashForm) {
            quoted = !quoted;
        } else if (!quoted && (c == separator || (!slashForm && c == ';'))) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (quoted) {
        *error = "unbalanced quotes in the subject";
        return false;
    }
    parts.push_back(current);
    for (const std::string& part : parts) {
        size_t eq = part.find('=');
        if (eq == std::string::npos) {
            *error = "\"" + Trim(part) + "\" in the subject is not NAME=VALUE";
            return false;
        }
        std::string field = Trim(part.substr(0, eq));
        std::string value = slashForm ? part.substr(eq + 1) : Trim(part.substr(eq + 1));
        // The names CryptoAPI writes that OpenSSL spells otherwise.
        if (field == "E")
            field = "emailAddress";
        else if (field == "S")
            field = "ST";
        if (field.empty() || value.empty()) {
            *error = "\"" + Trim(part) + "\" in the subject has an empty name or value";
            return false;
        }
        out->emplace_back(field, value);
    }
    return true;
}

UniqueName BuildName(const std::string& text, std::string* error)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!SplitName(text, &pairs, error))
        return nullptr;
    UniqueName name(X509_NAME_new());
    if (!name) {
        *error = "out of memory";
        return nullptr;
    }
    for (const auto& [field, value] : pairs) {
        if (OBJ_txt2nid(field.c_str()) == NID_undef && !OBJ_txt2obj(field.c_str(), 1)) {
            *error = "unknown attribute \"" + field + "\" in the subject";
            ERR_clear_error();
            return nullptr;
        }
        if (!X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value.data()),
                                        static_cast<int>(value.size()), -1, 0)) {
            *error = "the subject's \"" + field + "\" cannot take the value \"" + value + "\"";
            ERR_clear_error();
            return nullptr;
        }
    }
    return name;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    UniqueExtension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool SetRandomSerial(X509* cert)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40); // positive, 16 bytes
    std::unique_ptr<BIGNUM, BignumFree> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    std::unique_ptr<ASN1_INTEGER, Asn1IntegerFree> serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr)
                                                             : nullptr);
    return serial && X509_set_serialNumber(cert, serial.get()) == 1;
}

UniqueX509 ParseX509(const Bytes& der)
{
    const unsigned char* p = der.data();
    return UniqueX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

} // namespace

bool CheckDistinguishedName(const std::string& text, std::string* error)
{
    return static_cast<bool>(BuildName(text, error));
}

std::optional<unsigned> ParseKeyUsage(const std::string& list, std::string* error)
{
    unsigned bits = 0;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item =
            Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        bool known = false;
        for (const UsageName& u : kUsages) {
            if (SameIgnoringCase(item, u.name)) {
                bits |= u.bit;
                known = true;
            }
        }
        if (!known && SameIgnoringCase(item, "contentCommitment")) {
            bits |= CERT_NON_REPUDIATION_KEY_USAGE;
            known = true;
        }
        if (!known) {
            *error = "unknown key usage \"" + item +
                     "\" (known: digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, "
                     "keyAgreement, keyCertSign, cRLSign, encipherOnly, decipherOnly)";
            return std::nullopt;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return bits;
}

std::string KeyUsageNames(unsigned bits)
{
    std::string out;
    for (const UsageName& u : kUsages) {
        if (bits & u.bit)
            out += (out.empty() ? "" : ",") + std::string(u.name);
    }
    return out;
}

std::optional<time_t> ParseIsoTime(const std::string& text)
{
    std::string t = text;
    if (!t.empty() && (t.back() == 'Z' || t.back() == 'z'))
        t.pop_back();
    struct tm tm {};
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char sep = 0;
    int consumed = 0;
    if (std::sscanf(t.c_str(), "%4u-%2u-%2u%n", &year, &month, &day, &consumed) != 3 || consumed != 10)
        return std::nullopt;
    if (t.size() > 10) {
        int more = 0;
        int fields = std::sscanf(t.c_str() + 10, "%c%2u:%2u%n", &sep, &hour, &minute, &more);
        if (fields != 3 || (sep != 'T' && sep != 't' && sep != ' '))
            return std::nullopt;
        size_t at = 10 + static_cast<size_t>(more);
        if (at < t.size()) {
            int rest = 0;
            if (std::sscanf(t.c_str() + at, ":%2u%n", &second, &rest) != 1 ||
                at + static_cast<size_t>(rest) != t.size())
                return std::nullopt;
        }
    }
    if (year < 1950 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    tm.tm_year = static_cast<int>(year) - 1900;
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    time_t value = timegm(&tm);
    struct tm back {};
    gmtime_r(&value, &back);
    if (back.tm_mday != tm.tm_mday || back.tm_mon != tm.tm_mon) // 2026-02-30 and the like
        return std::nullopt;
    return value;
}

namespace {

// Replaces the signature X509_sign made with one made of the same
// to-be-signed bytes by the signer.
bool SignElsewhere(X509* cert, const EVP_MD* md,
                   const std::function<std::optional<Bytes>(const Bytes& digest)>& signDigest)
{
    unsigned char* tbs = nullptr;
    int len = i2d_re_X509_tbs(cert, &tbs);
    std::unique_ptr<unsigned char, OpenSslFree> guard(tbs);
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (len <= 0 || EVP_Digest(tbs, static_cast<size_t>(len), digest.data(), &size, md, nullptr) != 1)
        return false;
    digest.resize(size);
    auto signature = signDigest(digest);
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, cert);
    return signature && bits &&
           ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(bits), signature->data(),
                               static_cast<int>(signature->size())) == 1;
}

} // namespace

std::optional<Bytes> MakeCertificate(const CertificateRequest& request, std::string* error)
{
    UniqueName subject = BuildName(request.subject, error);
    if (!subject)
        return std::nullopt;
    UniqueX509 issuer;
    if (request.issuerDer) {
        issuer = ParseX509(*request.issuerDer);
        if (!issuer) {
            *error = "the issuer's certificate cannot be read";
            ERR_clear_error();
            return std::nullopt;
        }
    }
    UniqueX509 cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get()) ||
        X509_set_subject_name(cert.get(), subject.get()) != 1 ||
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer.get()) : subject.get()) != 1 ||
        !ASN1_TIME_set(X509_getm_notBefore(cert.get()), request.notBefore) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), request.notAfter) ||
        X509_set_pubkey(cert.get(), request.subjectKey) != 1) {
        *error = "the certificate cannot be assembled";
        ERR_clear_error();
        return std::nullopt;
    }
    X509* signer = issuer ? issuer.get() : cert.get();
    bool ok = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (ok && request.keyUsage) {
        ok = *request.keyUsage != 0 &&
             AddExtension(cert.get(), signer, NID_key_usage, "critical," + KeyUsageNames(*request.keyUsage));
        if (ok && (*request.keyUsage & CERT_KEY_CERT_SIGN_KEY_USAGE))
            ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    }
    if (ok && issuer) // a self-signed certificate names no authority key
        ok = AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    if (!ok) {
        *error = "the certificate's extensions cannot be made";
        ERR_clear_error();
        return std::nullopt;
    }
    trumik::csp::GostKind signerKind = trumik::csp::KindOf(request.signingKey);
    const EVP_MD* md = trumik::csp::GostDigest(trumik::csp::HashAlgOf(signerKind));
    if (!md || X509_sign(cert.get(), request.signingKey, md) <= 0) {
        *error = md ? "the certificate cannot be signed" : "the GOST engine of OpenSSL is not available";
        ERR_clear_error();
        return std::nullopt;
    }
    if (request.signDigest && !SignElsewhere(cert.get(), md, request.signDigest)) {
        *error = "the token did not sign the certificate";
        ERR_clear_error();
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    std::unique_ptr<unsigned char, OpenSslFree> guard(der);
    if (len <= 0) {
        *error = "the certificate cannot be encoded";
        ERR_clear_error();
        return std::nullopt;
    }
    return Bytes(der, der + len);
}

UniquePkey ReadPrivateKey(const Bytes& file, std::string* error)
{
    trumik::csp::GostEngine();
    std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    UniquePkey key;
    if (text.find("-----BEGIN ") != std::string_view::npos) {
        if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) {
            *error = "the key file is encrypted; give it unencrypted (openssl pkey -in FILE -out PLAIN)";
            return nullptr;
        }
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
        // No password callback: an encrypted legacy key fails instead of asking.
        static pem_password_cb* const kNoPassword = [](char*, int, int, void*) { return -1; };
        key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, kNoPassword, nullptr) : nullptr);
    } else {
        const unsigned char* p = file.data();
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8InfoFree> p8(
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(file.size())));
        if (p8 && p == file.data() + file.size())
            key.reset(EVP_PKCS82PKEY(p8.get()));
    }
    ERR_clear_error();
    if (!key)
        *error = "no private key in the key file (a PEM or PKCS #8 private key is expected)";
    return key;
}

UniquePkey NewGostKey(trumik::csp::GostKind kind)
{
    return UniquePkey(trumik::csp::GenerateGostKey(kind).release());
}

bool IsGostKey(EVP_PKEY* key)
{
    return trumik::csp::IsGostKey(key);
}

trumik::csp::GostKind ParseAlgorithm(const std::string& name)
{
    using trumik::csp::GostKind;
    if (name == "gost2001")
        return GostKind::R2001;
    if (name == "gost2012-256")
        return GostKind::R2012_256;
    if (name == "gost2012-512")
        return GostKind::R2012_512;
    return GostKind::None;
}

std::string AlgorithmTitle(trumik::csp::GostKind kind)
{
    using trumik::csp::GostKind;
    switch (kind) {
    case GostKind::R2001:
        return "GOST R 34.10-2001";
    case GostKind::R2012_256:
        return "GOST R 34.10-2012 (256 bits)";
    case GostKind::R2012_512:
        return "GOST R 34.10-2012 (512 bits)";
    default:
        return "unknown";
    }
}

std::optional<Bytes> PrivateKeyDer(EVP_PKEY* key)
{
    return trumik::csp::PrivateKeyToPkcs8(key);
}

bool CertificateHoldsKey(const Bytes& certDer, EVP_PKEY* key)
{
    trumik::csp::GostEngine();
    UniqueX509 cert = ParseX509(certDer);
    EVP_PKEY* pub = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    bool same = pub && EVP_PKEY_eq(pub, key) == 1;
    ERR_clear_error();
    return same;
}

std::string DerToPem(const Bytes& der, const char* label)
{
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    std::string b64 = trumik::platform::Base64Encode(der.data(), der.size());
    for (size_t i = 0; i < b64.size(); i += 64)
        out += b64.substr(i, 64) + "\n";
    out += std::string("-----END ") + label + "-----\n";
    return out;
}

} // namespace trumik::host
