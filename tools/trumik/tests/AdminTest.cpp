// The store and container commands as a user runs them, checked with the
// platform's own CryptoAPI and with the openssl command line and its GOST engine.
#include "TestHome.h"

#include <wincrypt.h>
#include <winreg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
namespace tt = trumik::testing;

namespace {

struct Outcome {
    int rc = -1;
    std::string out, err;
};

struct StoreClose {
    void operator()(void* s) const { CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;
struct CertFree {
    void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

class AdminTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        const char* build = std::getenv("TRUMIK_BUILD_DIR");
        build_ = build ? build : ".";
        dir_ = tt::MakeTempDir("admin");
    }

    static Outcome Trumik(const std::string& args)
    {
        Outcome o;
        fs::path err = dir_ / "stderr.txt";
        o.rc = tt::RunCommand((build_ / "bin" / "trumik").string() + " " + args + " 2>'" + err.string() + "'",
                              &o.out, false);
        o.err = tt::ReadFile(err);
        return o;
    }

    static std::string Sh(const std::string& command)
    {
        std::string out;
        EXPECT_EQ(tt::RunCommand("cd '" + dir_.string() + "' && " + command, &out), 0) << command << "\n"
                                                                                       << out;
        return out;
    }

    static std::string Path(const std::string& name) { return "'" + (dir_ / name).string() + "'"; }

    // A new certificate; returns its thumbprint.
    static std::string New(const std::string& args)
    {
        Outcome o = Trumik("cert new " + args);
        EXPECT_EQ(o.rc, 0) << args << "\n" << o.err;
        EXPECT_EQ(o.out.size(), 41u) << o.out;
        return o.out.substr(0, 40);
    }

    static Cert Find(const std::string& thumbprint, DWORD location = CERT_SYSTEM_STORE_CURRENT_USER,
                     const char16_t* store = u"My")
    {
        Store s(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, store));
        std::vector<BYTE> hash;
        for (size_t i = 0; i + 1 < thumbprint.size(); i += 2)
            hash.push_back(static_cast<BYTE>(std::stoi(thumbprint.substr(i, 2), nullptr, 16)));
        CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), hash.data()};
        return Cert(
            s ? CertFindCertificateInStore(s.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr)
              : nullptr);
    }

    struct Link {
        std::u16string container, provider;
        DWORD type = 0, flags = 0, keySpec = 0;
    };
    static Link LinkOf(PCCERT_CONTEXT c)
    {
        Link link;
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
            return link;
        std::vector<uint64_t> buffer((size + 7) / 8);
        EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
        auto info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        link.container = info->pwszContainerName;
        link.provider = info->pwszProvName;
        link.type = info->dwProvType;
        link.flags = info->dwFlags;
        link.keySpec = info->dwKeySpec;
        return link;
    }

    static BYTE KeyUsage(PCCERT_CONTEXT c, bool* present)
    {
        BYTE usage[2] = {};
        *present = CertGetIntendedKeyUsage(X509_ASN_ENCODING, c->pCertInfo, usage, 2) != FALSE;
        return usage[0];
    }

    static fs::path build_;
    static fs::path dir_;
};

fs::path AdminTest::build_;
fs::path AdminTest::dir_;

TEST_F(AdminTest, NewCertificatesVerifyWithOpensslAndLinkTheirContainers)
{
    std::string root = New("--subject 'CN=Test Root, O=Org' --key-usage keyCertSign,cRLSign,digitalSignature "
                           "--container root --pin 1234 --key-spec signature --out " +
                           Path("root.pem"));
    std::string leaf = New("--subject '/CN=Иванов Иван/O=ООО Ромашка/C=RU' --issuer " + root +
                           " --issuer-pin 1234 --out " + Path("leaf.cer"));
    EXPECT_NE(tt::ReadFile(dir_ / "root.pem").find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    std::string text =
        Sh("openssl x509 -engine gost -inform DER -in leaf.cer -out leaf.pem && openssl x509 -engine "
           "gost -in leaf.pem -noout -text -nameopt utf8 2>&1");
    EXPECT_NE(text.find("Signature Algorithm: GOST R 34.11-94 with GOST R 34.10-2001"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Issuer: CN=Test Root, O=Org"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN=Иванов Иван, O=ООО Ромашка, C=RU"), std::string::npos) << text;
    EXPECT_NE(text.find("id-GostR3410-2001-CryptoPro-A-ParamSet"), std::string::npos) << text;
    EXPECT_NE(text.find("Digital Signature, Non Repudiation, Key Encipherment"), std::string::npos) << text;
    EXPECT_NE(Sh("openssl verify -engine gost -CAfile root.pem root.pem 2>&1").find("root.pem: OK"),
              std::string::npos);
    EXPECT_NE(Sh("openssl verify -engine gost -CAfile root.pem leaf.pem 2>&1").find("leaf.pem: OK"),
              std::string::npos);
    // A certificate signed by another key does not pass.
    std::string other =
        New("--subject 'CN=Test Root, O=Org' --key-usage keyCertSign --out " + Path("other.pem"));
    std::string out;
    EXPECT_NE(
        tt::RunCommand("cd '" + dir_.string() + "' && openssl verify -engine gost -CAfile other.pem leaf.pem",
                       &out),
        0)
        << out;

    // The platform sees the certificates in the store, linked to their containers.
    Cert r = Find(root), l = Find(leaf);
    ASSERT_TRUE(r && l);
    EXPECT_STREQ(l->pCertInfo->SignatureAlgorithm.pszObjId, "1.2.643.2.2.3");
    EXPECT_EQ(l->pCertInfo->dwVersion, 2u);
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, l->pCertInfo), 0);
    bool present = false;
    EXPECT_EQ(KeyUsage(l.get(), &present), CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_NON_REPUDIATION_KEY_USAGE |
                                               CERT_KEY_ENCIPHERMENT_KEY_USAGE);
    EXPECT_TRUE(present);
    Link rl = LinkOf(r.get()), ll = LinkOf(l.get());
    EXPECT_EQ(rl.container, u"root");
    EXPECT_EQ(rl.provider, u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider");
    EXPECT_EQ(rl.type, 75u);
    EXPECT_EQ(rl.flags, 0u);
    EXPECT_EQ(rl.keySpec, static_cast<DWORD>(AT_SIGNATURE));
    EXPECT_EQ(std::string(ll.container.begin(), ll.container.end()), leaf); // the default name
    EXPECT_EQ(ll.keySpec, static_cast<DWORD>(AT_KEYEXCHANGE));

    // The linked key signs through CryptoAPI, and openssl checks the signature with the certificate.
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(l.get(), 0, nullptr, &prov, &spec, &mustFree));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411, 0, 0, &hash));
    const std::string data = "подписываемые данные";
    ASSERT_TRUE(
        CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    BYTE sig[64];
    DWORD sigLen = sizeof sig;
    ASSERT_TRUE(CryptSignHashW(hash, spec, nullptr, 0, sig, &sigLen));
    CryptDestroyHash(hash);
    if (mustFree)
        CryptReleaseContext(prov, 0);
    std::string reversed(reinterpret_cast<char*>(sig), sigLen);
    std::reverse(reversed.begin(), reversed.end());
    tt::WriteFile(dir_ / "data", data);
    tt::WriteFile(dir_ / "data.sig", reversed);
    Sh("openssl x509 -engine gost -in leaf.pem -pubkey -noout > leaf.pub 2>/dev/null && openssl dgst -engine "
       "gost "
       "-md_gost94 -verify leaf.pub -signature data.sig data 2>&1");

    Outcome list = Trumik("cert list");
    EXPECT_EQ(list.rc, 0);
    EXPECT_NE(list.out.find(root + "\tCN=Test Root, O=Org\t"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(leaf + "\tCN=Иванов Иван, O=ООО Ромашка, C=RU\t"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\troot\n"), std::string::npos) << list.out;
    EXPECT_EQ(Trumik("cert delete " + other + " --with-container").rc, 0);
    EXPECT_FALSE(Find(other));
    EXPECT_EQ(Trumik("container list").out.find(other), std::string::npos);
}

TEST_F(AdminTest, NewCertificateOptions)
{
    std::string t = New("--subject 'CN=Machine' --machine --store Personal --key-usage none --container mach "
                        "--not-before 2020-01-01 --not-after 2021-06-30T12:00:00Z");
    EXPECT_FALSE(Find(t));
    Cert c = Find(t, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Personal");
    ASSERT_TRUE(c);
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, c->pCertInfo), 1); // expired
    FILETIME inside{};
    SYSTEMTIME st{2021, 3, 0, 1, 0, 0, 0, 0};
    SystemTimeToFileTime(&st, &inside);
    EXPECT_EQ(CertVerifyTimeValidity(&inside, c->pCertInfo), 0);
    bool present = true;
    KeyUsage(c.get(), &present);
    EXPECT_FALSE(present); // no extension
    Link link = LinkOf(c.get());
    EXPECT_EQ(link.flags, static_cast<DWORD>(CRYPT_MACHINE_KEYSET));
    EXPECT_EQ(link.container, u"mach");
    Outcome show = Trumik("cert show " + t + " --machine --store Personal");
    EXPECT_EQ(show.rc, 0) << show.err;
    EXPECT_NE(show.out.find("Not before: 2020-01-01T00:00:00Z\nNot after: 2021-06-30T12:00:00Z\n"),
              std::string::npos)
        << show.out;
    EXPECT_NE(show.out.find("Time validity: expired\n"), std::string::npos);
    EXPECT_NE(show.out.find("Key set: machine\nPrivate key: present\n"), std::string::npos) << show.out;
    EXPECT_NE(Trumik("container list --machine").out.find("mach\t\\\\.\\HDIMAGE\\mach\texchange\n"),
              std::string::npos);
    EXPECT_EQ(Trumik("container list").out.find("mach\t"), std::string::npos);

    // A PIN reaches the provider as the component hands over a key password: the low byte of each character.
    New("--subject CN=Pin --container cyr --pin пароль");
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "cyr", nullptr, PROV_GOST_2001_DH, CRYPT_SILENT));
    const BYTE lowBytes[] = {0x3F, 0x30, 0x40, 0x3E, 0x3B, 0x4C, 0};
    ASSERT_TRUE(CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, lowBytes, 0));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411, 0, 0, &hash));
    BYTE sig[64];
    DWORD sigLen = sizeof sig;
    EXPECT_TRUE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, sig, &sigLen));
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
    EXPECT_EQ(Trumik("container export cyr --pin пароль --out -").rc, 0);

    // A container name in use stops the command before the store changes.
    Outcome dup = Trumik("cert new --subject CN=Again --machine --store Personal --container mach");
    EXPECT_EQ(dup.rc, 1);
    EXPECT_EQ(dup.err, "trumik: cannot create the container \"mach\": 0x8009000F - Объект уже существует.\n");
    EXPECT_EQ(Trumik("cert list --machine --store Personal").out.find("CN=Again"), std::string::npos);

    // An issuer whose key usage forbids certificate signing, and one with no container.
    std::string plain = New("--subject CN=Plain");
    Outcome refused = Trumik("cert new --subject CN=Child --issuer " + plain);
    EXPECT_EQ(refused.rc, 1);
    EXPECT_EQ(refused.err,
              "trumik: the issuer's key usage does not allow signing certificates (keyCertSign)\n");
    Outcome wrongPin =
        Trumik("cert new --subject CN=Child --issuer " +
               New("--subject CN=CA --key-usage keyCertSign --pin right") + " --issuer-pin wrong");
    EXPECT_EQ(wrongPin.rc, 1);
    EXPECT_NE(wrongPin.err.find(": 0x8010006B - "), std::string::npos) << wrongPin.err;
}

TEST_F(AdminTest, UsageErrorsExitWithTwo)
{
    for (const char* args : {"cert",
                             "cert new",
                             "cert new --subject 'CN'",
                             "cert new --subject CN=x --key-usage sign",
                             "cert new --subject CN=x --not-after 2020-02-30",
                             "cert new --subject CN=x --not-before 2030-01-01 --not-after 2029-01-01",
                             "cert new --subject CN=x --key-spec both",
                             "cert new --subject CN=x --frobnicate",
                             "cert new --subject CN=x --pin",
                             "cert new --subject CN=x --pin ''",
                             "cert new --subject CN=x --pin 12345678901234567890123456789012345678901",
                             "cert new --subject CN=x --issuer 12AB",
                             "cert new --subject CN=x --container 'a\\b'",
                             "cert show 1234",
                             "cert import a.cer --container c",
                             "cert import",
                             "container export x",
                             "container",
                             "crl",
                             "provider version 3.x",
                             "provider nothing"}) {
        Outcome o = Trumik(args);
        EXPECT_EQ(o.rc, 2) << args << "\n" << o.err;
        EXPECT_EQ(o.err.rfind("trumik: ", 0), 0u) << args << "\n" << o.err;
        EXPECT_NE(o.err.find("--help"), std::string::npos) << args;
    }
    for (const char* command : {"cert", "crl", "container", "provider"}) {
        Outcome o = Trumik(std::string(command) + " --help");
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.out.rfind(std::string("usage: trumik ") + command, 0), 0u) << o.out;
    }
}

TEST_F(AdminTest, OpensslCertificateImportsWithItsKey)
{
    Sh("openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -md_gost94 -nodes -keyout o.key "
       "-out o.pem "
       "-days 30 -subj '/CN=From OpenSSL/O=Org' -addext 'keyUsage=critical,digitalSignature,keyEncipherment' "
       "2>&1 && "
       "openssl pkey -engine gost -in o.key -outform DER -out o.p8 2>&1 && "
       "openssl x509 -in o.pem -outform DER -out o.der && "
       "openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -md_gost94 -nodes -keyout p.key "
       "-out p.pem "
       "-days 30 -subj '/CN=Other' 2>&1 && cat p.pem o.pem > two.pem && "
       "openssl crl2pkcs7 -nocrl -certfile two.pem -outform DER -out two.p7b && "
       "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.key 2>&1");
    std::string sha1 =
        Sh("openssl x509 -in o.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'").substr(0, 40);

    // PKCS #7 with two certificates and a PKCS #8 DER key for the second.
    Outcome o =
        Trumik("cert import " + Path("two.p7b") + " --key " + Path("o.p8") + " --container imported --pin 5");
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_NE(o.out.find(sha1 + "\n"), std::string::npos) << o.out;
    Cert c = Find(sha1);
    ASSERT_TRUE(c);
    EXPECT_STREQ(c->pCertInfo->SignatureAlgorithm.pszObjId, "1.2.643.2.2.3");
    EXPECT_STREQ(c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.643.2.2.19");
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, c->pCertInfo), 0);
    bool present = false;
    EXPECT_EQ(KeyUsage(c.get(), &present),
              CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_KEY_ENCIPHERMENT_KEY_USAGE);
    EXPECT_TRUE(present);
    EXPECT_EQ(LinkOf(c.get()).container, u"imported");
    // The key went in under the PIN and comes out the same.
    Outcome wrong = Trumik("container export imported --pin 6 --out " + Path("back.key"));
    EXPECT_EQ(wrong.rc, 1);
    EXPECT_EQ(wrong.err,
              "trumik: cannot export the exchange key of the container \"imported\": 0x8010006B - Был "
              "введен неверный PIN-код.\n");
    ASSERT_EQ(Trumik("container export imported --pin 5 --out " + Path("back.key")).rc, 0);
    EXPECT_EQ(Sh("openssl pkey -engine gost -in back.key -pubout 2>/dev/null"),
              Sh("openssl x509 -engine gost -in o.pem -pubkey -noout 2>/dev/null"));
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "back.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Importing again without a key keeps the link.
    ASSERT_EQ(Trumik("cert import " + Path("o.der")).rc, 0);
    EXPECT_EQ(LinkOf(Find(sha1).get()).container, u"imported");

    // Keys that do not fit: another GOST key, an RSA key, not a key at all.
    Outcome mismatch =
        Trumik("cert import " + Path("o.pem") + " --key " + Path("p.key") + " --container nope");
    EXPECT_EQ(mismatch.rc, 1);
    EXPECT_EQ(mismatch.err, "trumik: the key in " + (dir_ / "p.key").string() +
                                " does not match the public key of the certificate in " +
                                (dir_ / "o.pem").string() +
                                ": 0x80090015 - Неправильный открытый ключ поставщика.\n");
    Outcome rsa = Trumik("cert import " + Path("o.pem") + " --key " + Path("rsa.key") + " --container nope");
    EXPECT_EQ(rsa.rc, 1);
    EXPECT_NE(rsa.err.find("is not a GOST R 34.10-2001 key: 0x80090008"), std::string::npos) << rsa.err;
    Outcome notKey = Trumik("cert import " + Path("o.pem") + " --key " + Path("o.pem") + " --container nope");
    EXPECT_EQ(notKey.rc, 1);
    EXPECT_NE(notKey.err.find("no private key in the key file"), std::string::npos) << notKey.err;
    EXPECT_EQ(Trumik("container list").out.find("nope"), std::string::npos);
}

TEST_F(AdminTest, DamagedFilesFailCleanly)
{
    std::string t = New("--subject CN=Source --out " + Path("src.cer"));
    Sh("openssl x509 -engine gost -inform DER -in src.cer -out src.pem 2>/dev/null && openssl crl2pkcs7 "
       "-nocrl "
       "-certfile src.pem -outform DER -out src.p7b && head -c 512 /dev/urandom > random.bin && : > "
       "empty.cer");
    std::string der = tt::ReadFile(dir_ / "src.cer"), pem = tt::ReadFile(dir_ / "src.pem"),
                p7 = tt::ReadFile(dir_ / "src.p7b");
    std::vector<std::pair<std::string, std::string>> files = {
        {"cut.cer", der.substr(0, der.size() / 2)}, {"cut1.cer", der.substr(0, der.size() - 1)},
        {"cut.pem", pem.substr(0, pem.size() / 2)}, {"cut.p7b", p7.substr(0, p7.size() - 10)},
        {"header.cer", der.substr(0, 4)},
    };
    std::string bad = der;
    bad[1] = static_cast<char>(0x7F); // a length far past the end
    files.emplace_back("length.cer", bad);
    std::string garbled = pem;
    garbled.replace(100, 40, std::string(40, '!'));
    files.emplace_back("garbled.pem", garbled);
    std::string tag = p7;
    tag[0] = 0x31;
    files.emplace_back("tag.p7b", tag);
    for (const auto& [name, content] : files)
        tt::WriteFile(dir_ / name, content);
    files.emplace_back("random.bin", "");
    files.emplace_back("empty.cer", "");
    files.emplace_back("missing.cer", "");
    for (const auto& f : files) {
        for (const char* command : {"cert import ", "crl import "}) {
            Outcome o = Trumik(command + Path(f.first));
            EXPECT_EQ(o.rc, 1) << command << f.first << "\n" << o.err;
            EXPECT_EQ(o.err.rfind("trumik: ", 0), 0u) << o.err;
            EXPECT_EQ(o.err.find("Sanitizer"), std::string::npos) << o.err;
            EXPECT_NE(o.err.find(": 0x"), std::string::npos) << o.err; // the code and its text
        }
    }
    EXPECT_EQ(Trumik("cert import " + Path("missing.cer")).err,
              "trumik: cannot read certificates from " + (dir_ / "missing.cer").string() +
                  ": 0x00000002 - Не удается найти указанный файл.\n");
    // Nothing of it reached the store.
    Outcome list = Trumik("cert list");
    EXPECT_EQ(list.out.find("CN=Source"), list.out.rfind("CN=Source"));
    (void)t;
}

TEST_F(AdminTest, ExportShowDeleteAndCrls)
{
    std::string t = New("--subject 'CN=Exported' --container exp");
    ASSERT_EQ(Trumik("cert export " + t + " --out " + Path("e.cer")).rc, 0);
    ASSERT_EQ(Trumik("cert export " + t + " --out " + Path("e.pem")).rc, 0);
    Outcome stdoutPem = Trumik("cert export " + t);
    EXPECT_EQ(stdoutPem.out, tt::ReadFile(dir_ / "e.pem"));
    Sh("openssl x509 -engine gost -in e.pem -outform DER -out e2.cer 2>&1");
    EXPECT_EQ(tt::ReadFile(dir_ / "e2.cer"), tt::ReadFile(dir_ / "e.cer"));
    Outcome show = Trumik("cert show '" + t.substr(0, 20) + " " + t.substr(20) + "'");
    EXPECT_EQ(show.rc, 0) << show.err;
    EXPECT_EQ(show.out.rfind("Thumbprint: " + t + "\nSubject: CN=Exported\nIssuer: CN=Exported\n", 0), 0u)
        << show.out;
    EXPECT_NE(show.out.find("Signature algorithm: 1.2.643.2.2.3\nPublic key algorithm: 1.2.643.2.2.19\n"),
              std::string::npos);
    EXPECT_NE(
        show.out.find("Container: exp\nProvider: Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider "
                      "(type 75)\nKey spec: exchange\n"),
        std::string::npos);

    // The container goes; the certificate stays and says so.
    Outcome exported = Trumik("container export exp --out -");
    EXPECT_EQ(exported.out.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(Trumik("container delete exp").rc, 0);
    Outcome again = Trumik("container delete exp");
    EXPECT_EQ(again.rc, 1);
    EXPECT_EQ(again.err,
              "trumik: cannot delete the container \"exp\": 0x80090016 - Набор ключей не существует\n");
    EXPECT_NE(Trumik("cert show " + t).out.find("Private key: missing (0x80090016 - "), std::string::npos);
    EXPECT_EQ(Trumik("cert delete " + t).rc, 0);
    Outcome gone = Trumik("cert export " + t);
    EXPECT_EQ(gone.rc, 1);
    EXPECT_EQ(gone.err, "trumik: no certificate " + t +
                            " in the user's store \"My\": 0x80092004 - Не удается найти "
                            "объект или свойство.\n");

    // A CRL from a small openssl CA, as DER and as PEM.
    tt::WriteFile(dir_ / "ca.cnf",
                  "[ca]\ndefault_ca = local\n[local]\ndatabase = index.txt\ncrlnumber = crlnumber\n"
                  "default_md = sha256\ndefault_crl_days = 30\n");
    Sh("touch index.txt && echo 01 > crlnumber && openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key "
       "-out "
       "ca.pem -days 30 -subj '/CN=List CA' 2>&1 && openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert "
       "ca.pem "
       "-out crl.pem 2>&1 && openssl crl -in crl.pem -outform DER -out crl.der");
    Outcome crl = Trumik("crl import " + Path("crl.der"));
    EXPECT_EQ(crl.rc, 0) << crl.err;
    EXPECT_EQ(crl.out.rfind("CN=List CA\t", 0), 0u) << crl.out;
    EXPECT_EQ(Trumik("crl import " + Path("crl.pem") + " --store Other --machine").rc, 0);
    for (auto [location, name] : {std::pair{CERT_SYSTEM_STORE_CURRENT_USER, u"CA"},
                                  std::pair{CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Other"}}) {
        Store s(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_OPEN_EXISTING_FLAG, name));
        ASSERT_TRUE(s);
        PCCRL_CONTEXT c = CertEnumCRLsInStore(s.get(), nullptr);
        ASSERT_TRUE(c);
        CertFreeCRLContext(c);
    }
    Outcome noCrl = Trumik("crl import " + Path("ca.pem"));
    EXPECT_EQ(noCrl.rc, 1);
    EXPECT_NE(noCrl.err.find("no CRL in "), std::string::npos);
}

TEST_F(AdminTest, ProviderVersionIsWhatPpVersionReports)
{
    auto reported = [] {
        HCRYPTPROV prov = 0;
        EXPECT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
        DWORD version = 0, size = sizeof version;
        EXPECT_TRUE(CryptGetProvParam(prov, PP_VERSION, reinterpret_cast<BYTE*>(&version), &size, 0));
        CryptReleaseContext(prov, 0);
        return version;
    };
    EXPECT_EQ(Trumik("provider version").out, "4.0 (0x400)\n");
    ASSERT_EQ(Trumik("provider version 3.0").rc, 0);
    EXPECT_EQ(reported(), 0x300u);
    EXPECT_EQ(Trumik("provider version").out, "3.0 (0x300)\n");
    ASSERT_EQ(Trumik("provider version 0x501").rc, 0);
    EXPECT_EQ(reported(), 0x501u);
    ASSERT_EQ(Trumik("provider version --reset").rc, 0);
    EXPECT_EQ(reported(), 0x400u);
}

TEST_F(AdminTest, ProviderGost2012SetsAndShowsTheComponentSwitch)
{
    // What the component reads: a REG_DWORD under the machine's component key.
    auto stored = []() -> std::string {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Trumik\\Component", 0, KEY_READ, &key) !=
            ERROR_SUCCESS)
            return "no key";
        DWORD type = 0, value = 0, size = sizeof value;
        LSTATUS rc =
            RegQueryValueExW(key, u"AcceptGost2012", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS)
            return "no value";
        return type == REG_DWORD ? std::to_string(value) : "type " + std::to_string(type);
    };
    EXPECT_EQ(Trumik("provider gost2012").out, "off\n");
    EXPECT_EQ(stored(), "no key");
    Outcome o = Trumik("provider gost2012 on");
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(stored(), "1");
    EXPECT_EQ(Trumik("provider gost2012").out, "on\n");
    ASSERT_EQ(Trumik("provider gost2012 off").rc, 0);
    EXPECT_EQ(stored(), "0");
    EXPECT_EQ(Trumik("provider gost2012").out, "off\n");

    // Only a REG_DWORD turns it on, for the tool as for the component.
    ASSERT_EQ(Trumik("reg add 'HKLM\\SOFTWARE\\Trumik\\Component' /v AcceptGost2012 /t REG_SZ /d 1 /f").rc,
              0);
    EXPECT_EQ(Trumik("provider gost2012").out, "off\n");

    for (const char* bad : {"provider gost2012 yes", "provider gost2012 on off", "provider gost2012 1"}) {
        o = Trumik(bad);
        EXPECT_EQ(o.rc, 2) << bad;
        EXPECT_NE(o.err.find("See trumik provider --help."), std::string::npos) << o.err;
    }
    EXPECT_EQ(stored(), "type 1");
}

} // namespace
