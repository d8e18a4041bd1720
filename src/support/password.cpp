/*
 * Fills a string with random bytes from getentropy, then maps each byte in place to a letter or
 * digit.
 */
#include "support/password.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <cerrno>

namespace vesk {

Result<std::string> generatePassword(size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out(n, '\0');
  // getentropy hands out at most 256 bytes per call.
  for (size_t done = 0; done < n;) {
    // For n = 300 the chunks are 256 and 44.
    const size_t chunk = n - done < 256 ? n - done : 256;
    if (::getentropy(out.data() + done, chunk) != 0) {
      const int err = errno;
      return Error("reading random bytes: " + errno_text(err), err);
    }
    done += chunk;
  }
  // The cast keeps the index from going negative where char is signed; byte 255 gives index 7,
  // 'h'.
  for (char& c : out) c = kAlphabet[static_cast<unsigned char>(c) % 62];
  return out;
}

}  // namespace vesk
