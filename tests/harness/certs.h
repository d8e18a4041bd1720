/*
 * Makes P-256 keys and matching self-signed X.509 certificates and writes them to disk.
 * make_certificate does the work for one CertSpec: it generates the key, fills in the certificate,
 * signs it and then writes the two files. A failure in key generation, the alternative names,
 * signing or writing surfaces as std::runtime_error. make_stack_certificates calls it twice, with
 * host names derived from one root domain and the default validity.
 */
#pragma once
// Self-signed TLS certificates made with OpenSSL, the way mkcert's files
// look: a PEM certificate and a separate unencrypted PEM key.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::testing {

struct CertSpec {
  std::vector<std::string> dns;  // subject alternative names
  long valid_from_days = -1;     // relative to now
  long valid_to_days = 30;
  std::string common_name = {};  // none when empty
};

// Writes the certificate to cert_path and its key to key_path.
inline void make_certificate(const std::string& cert_path, const std::string& key_path, const CertSpec& spec) {
  auto fail = [](const char* what) { throw std::runtime_error(std::string("making certificate: ") + what); };
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  EVP_PKEY* key = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx, NID_X9_62_prime256v1) != 1 || EVP_PKEY_keygen(kctx, &key) != 1)
    fail("key");
  EVP_PKEY_CTX_free(kctx);

  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions
  // such as subjectAltName.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Days become seconds relative to now: the default -1 gives -86400, so the certificate has been
  // valid for a day. A negative valid_to_days gives one that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(x), spec.valid_from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.valid_to_days * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vesk test"), -1, -1, 0);
  if (!spec.common_name.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  }
  // The issuer is a copy of the subject, so this comes after the last name entry; an entry added
  // later would make the two names differ.
  X509_set_issuer_name(x, name);
  if (!spec.dns.empty()) {
    std::string san;
    // Two names a.test and b.test become "DNS:a.test,DNS:b.test".
    for (const auto& d : spec.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    if (!ext) fail("subjectAltName");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields set above, so signing comes last; X509_sign returns the
  // signature's size, or 0 on failure.
  if (X509_sign(x, key, EVP_sha256()) == 0) fail("signing");

  BIO* out = BIO_new_file(cert_path.c_str(), "w");
  if (!out || PEM_write_bio_X509(out, x) != 1) fail("writing the certificate");
  BIO_free(out);
  out = BIO_new_file(key_path.c_str(), "w");
  if (!out || PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("writing the key");
  BIO_free(out);
  X509_free(x);
  EVP_PKEY_free(key);
}

// The four files vesk expects in dir for root domain root, all valid.
inline void make_stack_certificates(const std::string& dir, const std::string& root) {
  // The number after the plus sign counts the names beyond the first: four names here give +3, two
  // below give +1.
  make_certificate(dir + "/traefik." + root + "+3.pem", dir + "/traefik." + root + "+3-key.pem",
                   {{"traefik." + root, "mail." + root, "store." + root, "sms." + root}});
  make_certificate(dir + "/_wildcard.vesk." + root + "+1.pem", dir + "/_wildcard.vesk." + root + "+1-key.pem",
                   {{"*.vesk." + root, "vesk." + root}});
}

}  // namespace vesk::testing
