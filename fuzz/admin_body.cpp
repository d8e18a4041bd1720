// The object store's admin answers: JSON (or XML) error bodies, and the
// encrypted bodies current servers answer with. The parts of an input are
// an error body, and a plaintext with the changes made to its sealed form
// ("<offset> <byte>" lines, and "cut <n>" to truncate it).
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "minio/admin.h"
#include "minio/admin_crypto.h"
#include "minio/s3.h"
#include "parts.h"

using namespace vesk;

namespace {

// Small fragments, so short inputs span several of them.
constexpr size_t kFragment = 32;
const std::string kKey(32, 'k');
const std::string kNonce(8, 'n');

size_t number(std::string_view& s) {
  size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return ec == std::errc() ? v : 0;
}

// Applies the edits to sealed; true when anything changed.
bool edit(std::string& sealed, std::string_view edits) {
  const std::string before = sealed;
  while (!edits.empty()) {
    size_t nl = edits.find('\n');
    std::string_view line = edits.substr(0, nl);
    edits = nl == std::string_view::npos ? std::string_view() : edits.substr(nl + 1);
    if (line.starts_with("cut ")) {
      line.remove_prefix(4);
      size_t n = number(line);
      if (n < sealed.size()) sealed.resize(n);
      continue;
    }
    size_t at = number(line), byte = number(line);
    if (at < sealed.size()) sealed[at] = static_cast<char>(byte);
  }
  return sealed != before;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::parts(data, size, 3);
  http::Response resp;
  resp.status = 400;
  resp.body = p[0];
  (void)minio::adminError(resp);
  // Bodies too short or of an unknown algorithm fail before any key is
  // derived (which takes 64 MiB and far too long to fuzz).
  if (p[0].size() < 41 || static_cast<unsigned char>(p[0][32]) > 2) (void)minio::decryptAdminData("secret", p[0]);

  for (auto aead : {crypto::AEAD::AesGcm, crypto::AEAD::ChaCha20Poly1305}) {
    auto sealed = minio::sealStream(aead, kKey, kNonce, p[1], "", kFragment);
    if (!sealed) fuzz::fail("sealing failed: " + sealed.error().message());
    const bool changed = edit(*sealed, p[2]);
    auto opened = minio::openStream(aead, kKey, kNonce, *sealed, "", kFragment);
    // Any change to a sealed body is caught; an untouched one opens as it was.
    if (changed && opened) fuzz::fail("a changed body opened");
    if (!changed && (!opened || *opened != p[1])) fuzz::fail("an untouched body did not open");
  }
  return 0;
}
