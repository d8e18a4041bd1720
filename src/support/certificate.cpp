// X.509 certificates through libcrypto, loaded on first use like the rest
// of crypto.h.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <memory>
#include <utility>

#include "support/crypto.h"
#include "support/libcrypto.h"

namespace vesk::crypto {
namespace {

using detail::fn;

using BioNew = BIO* (*)(const void*, int);
using BioFree = int (*)(BIO*);
using X509Free = void (*)(X509*);

// A read-only memory BIO over text, freed on destruction.
class MemoryBio {
 public:
  // BIO_new_mem_buf does not copy, so text must outlive the BIO. Both entry points are looked up
  // before the allocation, so a failed lookup leaves nothing to free.
  static Result<MemoryBio> over(std::string_view text) {
    // The length goes over as an int, and BIO_new_mem_buf takes a negative one to mean
    // NUL-terminated text, which a string_view need not be.
    if (text.size() > INT_MAX) return Error("PEM text too large");
    VESK_TRY_ASSIGN(auto make, fn<BioNew>("BIO_new_mem_buf"));
    VESK_TRY_ASSIGN(auto release, fn<BioFree>("BIO_free"));
    BIO* b = make(text.data(), static_cast<int>(text.size()));
    if (!b) return Error("allocating a memory BIO");
    return MemoryBio(b, release);
  }
  // Leaves o with a null bio_, so its destructor frees nothing and the BIO is freed once.
  MemoryBio(MemoryBio&& o) noexcept : bio_(std::exchange(o.bio_, nullptr)), free_(o.free_) {}
  MemoryBio(const MemoryBio&) = delete;
  MemoryBio& operator=(const MemoryBio&) = delete;
  MemoryBio& operator=(MemoryBio&&) = delete;
  ~MemoryBio() {
    if (bio_) free_(bio_);
  }
  BIO* get() const { return bio_; }

 private:
  MemoryBio(BIO* b, BioFree f) : bio_(b), free_(f) {}
  BIO* bio_;
  BioFree free_;
};

// Refuses every pass phrase request: a doctor or a script must never prompt.
int noPassphrase(char*, int, int, void*) { return -1; }

// libcrypto keeps a per-thread error queue; what a failed parse leaves
// there is of no use to us and must not surface in a later call.
void clearErrors() {
  if (auto clear = fn<void (*)()>("ERR_clear_error")) (*clear)();
}

Result<std::chrono::system_clock::time_point> timeOf(const ASN1_TIME* t) {
  using ToTm = int (*)(const ASN1_TIME*, struct tm*);
  VESK_TRY_ASSIGN(auto to_tm, fn<ToTm>("ASN1_TIME_to_tm"));
  struct tm tm {};
  // ASN1_TIME_to_tm takes a null time to mean the current time, so null has to be refused before
  // the call.
  if (!t || to_tm(t, &tm) != 1) return Error("unreadable validity time");
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0: 9 March 2025 arrives as 125, 2, 9 and becomes
  // 2025, 3, 9.
  const year_month_day day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                           std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  // The fields are in UTC, as sys_days is; going through mktime would bring in the local time
  // zone.
  return time_point_cast<system_clock::duration>(sys_days{day} + hours{tm.tm_hour} + minutes{tm.tm_min} +
                                                 seconds{tm.tm_sec});
}

}  // namespace

Result<Certificate> Certificate::parse_pem(std::string_view pem) {
  using ReadX509 = X509* (*)(BIO*, X509**, pem_password_cb*, void*);
  using Validity = const ASN1_TIME* (*)(const X509*);
  VESK_TRY_ASSIGN(auto read, fn<ReadX509>("PEM_read_bio_X509"));
  VESK_TRY_ASSIGN(auto before, fn<Validity>("X509_get0_notBefore"));
  VESK_TRY_ASSIGN(auto after, fn<Validity>("X509_get0_notAfter"));
  VESK_TRY_ASSIGN(MemoryBio bio, MemoryBio::over(pem));
  X509* x = read(bio.get(), nullptr, noPassphrase, nullptr);
  // Runs before the null test so that success and failure both leave the queue empty.
  clearErrors();
  if (!x) return Error("no PEM certificate");
  // cert owns x from here on, so a failure to read either date frees it through the destructor.
  // The ASN1_TIME pointers belong to x and must not be freed.
  Certificate cert(x);
  VESK_TRY_ASSIGN(cert.not_before_, timeOf(before(x)));
  VESK_TRY_ASSIGN(cert.not_after_, timeOf(after(x)));
  return cert;
}

Certificate::~Certificate() {
  // A moved-from certificate holds null and has nothing to release.
  if (!x509_) return;
  if (auto release = fn<X509Free>("X509_free")) (*release)(static_cast<X509*>(x509_));
}

Certificate::Certificate(Certificate&& other) noexcept
    : x509_(std::exchange(other.x509_, nullptr)), not_before_(other.not_before_), not_after_(other.not_after_) {}

Certificate& Certificate::operator=(Certificate&& other) noexcept {
  if (this != &other) {
    // old takes the present handle and frees it at the end of this block. On self-assignment that
    // would free the certificate being kept, hence the test above.
    Certificate old(std::move(*this));
    x509_ = std::exchange(other.x509_, nullptr);
    not_before_ = other.not_before_;
    not_after_ = other.not_after_;
  }
  return *this;
}

Result<bool> Certificate::covers(std::string_view host) const {
  using CheckHost = int (*)(X509*, const char*, size_t, unsigned int, char**);
  VESK_TRY_ASSIGN(auto check, fn<CheckHost>("X509_check_host"));
  // The result is 1 for a match, 0 for none and negative for an error, so a name that does not
  // match is a false result and not an Error.
  int r = check(static_cast<X509*>(x509_), host.data(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr);
  clearErrors();
  if (r < 0) return Error("checking the certificate's names failed");
  return r == 1;
}

Result<bool> Certificate::matches_key(std::string_view key_pem) const {
  using ReadKey = EVP_PKEY* (*)(BIO*, EVP_PKEY**, pem_password_cb*, void*);
  using KeyFree = void (*)(EVP_PKEY*);
  using CheckKey = int (*)(const X509*, const EVP_PKEY*);
  VESK_TRY_ASSIGN(auto read, fn<ReadKey>("PEM_read_bio_PrivateKey"));
  VESK_TRY_ASSIGN(auto release, fn<KeyFree>("EVP_PKEY_free"));
  VESK_TRY_ASSIGN(auto check, fn<CheckKey>("X509_check_private_key"));
  VESK_TRY_ASSIGN(MemoryBio bio, MemoryBio::over(key_pem));
  std::unique_ptr<EVP_PKEY, KeyFree> key(read(bio.get(), nullptr, noPassphrase, nullptr), release);
  clearErrors();
  if (!key) return Error("no unencrypted PEM private key");
  // A key that parses but belongs to another certificate gives false, not an Error. The mismatch
  // also queues a libcrypto error, hence the second clear.
  int r = check(static_cast<const X509*>(x509_), key.get());
  clearErrors();
  return r == 1;
}

}  // namespace vesk::crypto
