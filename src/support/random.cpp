/*
 * Reads random bytes from the system device and maps them to password characters. generatePassword
 * chains the two steps, so the mapping can also be run alone on known bytes.
 */
#include "support/random.h"

#include <fcntl.h>
#include <unistd.h>

#include "support/fs.h"

namespace vesk {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

// /dev/urandom exists on every system the program runs on and never blocks
// once the system is up.
Result<std::string> randomBytes(size_t n) {
  const char* path = "/dev/urandom";
  fs::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sys_error("open", path, errno);
  std::string out(n, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop continues at got until n are there.
  while (got < n) {
    ssize_t r = ::read(fd.get(), out.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sys_error("read", path, errno);
    }
    // Without this an end of file would add nothing and loop forever.
    if (r == 0) return Error("unexpected EOF");
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string passwordFromBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // b is unsigned, so the index stays in 0 to 61; byte 200 gives 14, 'o'.
  for (unsigned char b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

Result<std::string> generatePassword(size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) return bytes.error().wrap("reading random bytes");
  return passwordFromBytes(*bytes);
}

}  // namespace vesk
