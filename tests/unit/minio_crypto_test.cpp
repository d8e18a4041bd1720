// The admin API's body encryption, against upstream and computed vectors.
#include <gtest/gtest.h>

#include <thread>

#include "minio/admin_crypto.h"
#include "support/crypto.h"

namespace vesk::minio {
namespace {

// Checks that admin bodies seal and open correctly: stored ciphertexts must open to known
// plaintext, and fixed inputs must seal to known bytes. A sealed body is a 32-byte salt, one
// cipher id byte, an 8-byte nonce, then fragments of up to 16384 plaintext bytes, each followed by
// a 16-byte tag. Some tests use the password calls, which handle that whole layout; others derive
// a key once and use the stream calls, which handle just the fragments. Fixed salts and nonces
// make the output repeatable, so it can be compared byte for byte.
std::string unhex(std::string_view h) {
  std::string out;
  // The bound i + 1 < size keeps substr on whole pairs, so an odd last digit is dropped and an
  // empty string gives empty output. "0a7a" becomes the two bytes 0x0a and 0x7a.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Both ends are included: range(0x00, 0x1f) is 32 bytes, the length of a salt, and range(0x20,
// 0x27) is 8, the length of a nonce.
std::string range(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += static_cast<char>(i);
  return s;
}

TEST(AdminCrypto, DecryptsTheUpstreamVectors) {
  struct Case {
    std::string password;
    // The expected plaintext is this many NUL bytes, so a count is enough to describe it.
    size_t zeros;
    const char* hex;
  };
  const Case cases[] = {
      {"", 0,
       "828aa81599df0651c0461adb82283e8b89956baee9f6e719947ef9cddc849028001dc9d3ac0938f66b07bacc9751437e1985f8a9763c"
       "240e81"},
      {"", 256,
       "1793c71df6647860437134073c15688cbb15961dc0758c7ee1225e66e79c724c00d790dba9c671eae89da2c736d858286ac9bd027aba"
       "cc64430375cd41b63b67c070c7fba475a8dd66ae65ba905176c48cbe6f734fc74df87343d8ccff54bada4aeb0a04bd021633ebe6c476"
       "8e23f5dea142561d4fe3f90ed59d13dc5fb3a585dadec1742325291b9c81692bdd3420b2428127f8195e0ecd9a1c9237712ed67af733"
       "9fbbf7ff3ee1c516e1f81e69d933e057b30997e7274a2c9698e07c39f0e8d6818858f34c8191871b5a52bea9061806bd029024bfc1d9"
       "c1f230904968d6c9e10fddcbc006ba97356ff243570fd96df07dd6894e215a6b24c4ed730369519289ebd877aff6ccbd2265985e4ab1"
       "a2b7930bab9cfb767b97348a639ddf8db81bf5151da7e8f3d9638a1b86eb1dd78cc6a526f10a414c78638f"},
      {"xPl.8/rhR\"Q_1xLt", 32,
       "b5c016e93b84b473fc8a37af94936563630c36d6df1841d23a86ee51ca161f9e00ac19116b32f643ff6a56a212b265d8c56195bb0d12"
       "ce199e13dfdc5272f80c1564da2c6fc2fa18da91d8062de02af5cdafea491c6f3cae1f"},
      {"7h5oU4$te{;K}fgqlI^]", 256,
       "c58edf7cfd557b6b655de6f48b1a3049d8d049dadb3a7bfa9ac9ccbb5baf37ec00f83086a26f43b7d6bc9075ad038bf5741f118d502e"
       "be94165e4072ba7f98535d6b1e3b6ae67a98115d146d9b4d90e4df4ae82df9cfa17ed7cd42465181559f7ddf09c98beec521bb4478e0"
       "cb73c4e0827af8688ff4e7a07327a10d5a180035e6ddb16d974a85257981cd9e0360a20f7b4d653190267dfb241148f018ae18056804"
       "2e864b9e1b5bc05425a3abc2b0324f50c72d56798f924405dfc0f8523f4bb564ed65af8e1b1c82a7a0640552ecf81985d95d0993d991"
       "72592ddc1393dfa63e8f0b3d744b2cc4b73384ca4693f0c1aec0e9b00e85f2937e891105d67da8f59c14ca96608e0425c42f9c1e7c2a"
       "8b3413e1381784f9cfe01de7c47cea1f8d7a7d88f5d4aca783cf55332b47f957a6b9a65269d7eb606b877b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto plain = decryptAdminData(c.password, unhex(c.hex));
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    // The count constructor is needed here, since a literal of NULs would end at the first one.
    // The comparison covers the length as well as the content.
    EXPECT_EQ(*plain, std::string(c.zeros, '\0'));
  }
}

// Pins salt and nonce so that sealing is deterministic. The expected hex strings in this file
// depend on exactly these bytes.
SealParams fixed(AdminCipher cipher) { return {cipher, range(0x00, 0x1f), range(0x20, 0x27)}; }

TEST(AdminCrypto, SealsByteForByteWithEveryAlgorithm) {
  const std::string plain = R"({"secretKey":"app-secret-123","status":"enabled"})";
  // Every sealed body starts with the salt in clear, so the rows leave it out and start at the
  // cipher id byte, followed by the nonce.
  const std::string prefix = crypto::hex(range(0x00, 0x1f));
  struct Case {
    AdminCipher cipher;
    const char* hex;
  };
  const Case cases[] = {
      {AdminCipher::Argon2idAesGcm,
       "002021222324252627d6cf178660ae140ef04e7b111a9590287be9033910d3a81ef1691bac5e7447452d94a77f043bea322a699c9adb"
       "af793c05f018fbaa01225dbd1ff735a8a9a13eb5"},
      {AdminCipher::Argon2idChaCha20Poly1305,
       "01202122232425262736bbc32b807b5fc92a3763c080d48588390c880bd8999e6d0a336ce69a63e7451ea19d40a0c33326cc214e6b64"
       "46ed72bd5414cc628e0004a2d5d8adf3e2bf1aa0"},
      {AdminCipher::Pbkdf2AesGcm,
       "0220212223242526277f9e7365362381296003019439e470ae1d2b51b3c6a3f962709c8c9312bfe7b81a4256531cceb5d50bc4a45151"
       "bc25e3505ba927897772ba20564d0210cde9694d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cipher));
    auto sealed = encryptAdminData("minioadmin", plain, fixed(c.cipher));
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    EXPECT_EQ(crypto::hex(*sealed), prefix + c.hex);
    // Opening is told nothing about the cipher: it has to pick the algorithm from the id byte in
    // the data.
    auto opened = decryptAdminData("minioadmin", *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
  // Empty plaintext still yields one fragment that is nothing but a tag: after the salt come 1 id
  // byte, 8 nonce bytes and 16 tag bytes, which is 50 hex digits.
  auto empty = encryptAdminData("minioadmin", "", fixed(AdminCipher::Argon2idAesGcm));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(crypto::hex(*empty), prefix + "002021222324252627b985100c6471890fa061205b14048088");
}

TEST(AdminCrypto, FragmentBoundaries) {
  struct Case {
    size_t n;
    // Header, plaintext and tags together. 16384 bytes fill one fragment exactly, with no empty
    // one after it: 41 + 16384 + 16 = 16441. One byte more opens a second fragment with its own
    // tag: 41 + 16385 + 32 = 16458.
    size_t total;
    const char* sha256;  // of the whole ciphertext; "" when only the round trip is checked
  };
  const Case cases[] = {
      {0, 57, ""},
      {1, 58, ""},
      {16384, 16441, "63bf9f2b4b3a371fdd1fdd968f9bb4bcb8b984d01e0908e75c424652aaded602"},
      {16385, 16458, "a0c96e6bbda4f4c861ebcc31d9f3303e31fab831412b63d5a93f3637502a1041"},
      {32768, 32841, "35af1ce0efcecc50f9d5d1db8de29c42fd897c517f162f3412a4d92b42b9aba1"},
      {32769, 32858, "7527b0117fad51ff2cecaafc61f991739b7eafb73a4e4d23781661f911dd0935"},
  };
  // One key for all sizes: the derivation costs 64 MiB and a fair while.
  const SealParams p = fixed(AdminCipher::Argon2idAesGcm);
  auto key = deriveAdminKey(p.cipher, "minioadmin", p.salt);
  ASSERT_TRUE(key.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string plain(c.n, 'a');
    auto body = sealStream(crypto::AEAD::AesGcm, *key, p.nonce, plain, "");
    ASSERT_TRUE(body.ok());
    // sealStream returns the fragments alone, so the header is put together by hand. The '\0' is
    // the id byte of Argon2idAesGcm; it must be a char, because appending the string "\0" would
    // add nothing.
    const std::string sealed = p.salt + '\0' + p.nonce + *body;
    EXPECT_EQ(sealed.size(), c.total);
    if (*c.sha256) {
      EXPECT_EQ(crypto::hex(*crypto::sha256(sealed)), c.sha256);
    }
    // Takes the body without its 41-byte header, with the same key and nonce that sealed it.
    auto opened = openStream(crypto::AEAD::AesGcm, *key, p.nonce, *body, "");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
}

// The working area is shared across derivations; two at once must not
// share it, and one after the other must not see the last one's state.
TEST(AdminCrypto, DerivationsAtOnceAndInTurnAgree) {
  const SealParams p = fixed(AdminCipher::Argon2idAesGcm);
  // The reference value, derived while no other derivation is running.
  auto first = deriveAdminKey(p.cipher, "minioadmin", p.salt);
  ASSERT_TRUE(first.ok());
  // Both start as errors, so a derivation that never stored its result would fail the ok check
  // below.
  Result<std::string> a = Error(""), b = Error("");
  std::thread other([&] { a = deriveAdminKey(p.cipher, "minioadmin", p.salt); });
  b = deriveAdminKey(p.cipher, "minioadmin", p.salt);
  // The thread writes to a through a reference, so it must be joined before a is read.
  other.join();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *first);
  EXPECT_EQ(*b, *first);
  // A different salt in between leaves different contents behind in the working area. The repeat
  // after it must still give the first key.
  auto other_salt = deriveAdminKey(p.cipher, "minioadmin", std::string(32, 'x'));
  ASSERT_TRUE(other_salt.ok());
  EXPECT_NE(*other_salt, *first);
  auto again = deriveAdminKey(p.cipher, "minioadmin", p.salt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
}

TEST(AdminCrypto, RejectsTamperingAndForeignInput) {
  // 20000 bytes split into 16384 and 3616, so the sealed body is 41 + 16400 + 3632 = 20073 bytes
  // long.
  const std::string plain(20000, 'x');  // two fragments
  // PBKDF2 keeps the many derivations quick.
  auto sealed = encryptAdminData("pw", plain, fixed(AdminCipher::Pbkdf2AesGcm));
  ASSERT_TRUE(sealed.ok());
  std::string flipped = *sealed;
  // The header ends at offset 40, so byte 100 lies in the ciphertext of the first fragment.
  flipped[100] ^= 1;
  std::string unknown = *sealed;
  // Offset 32 is the cipher id, right after the salt. The ids in use are 0, 1 and 2.
  unknown[32] = 3;
  // The cut at 41 + 16400 leaves the header and a complete first fragment with its tag. Opening
  // must still fail, or a shortened body would pass for a whole one. The cut at 40 is one byte
  // less than a header.
  const std::pair<const char*, std::string> cases[] = {
      {"flipped byte", flipped},
      {"last fragment cut off", sealed->substr(0, 41 + 16400)},
      {"truncated tag", sealed->substr(0, sealed->size() - 1)},
      {"unknown id", unknown},
      {"short header", sealed->substr(0, 40)},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decryptAdminData("pw", data).ok());
  }
  // The body is undamaged here, so the password alone must cause the refusal.
  EXPECT_FALSE(decryptAdminData("other", *sealed).ok());
}

// sio's published framing vectors (AES-128-GCM, tiny fragments).
TEST(AdminCrypto, FramingMatchesUpstreamStreamVectors) {
  struct Case {
    // Fragment size in plaintext bytes, passed in place of the default so that short inputs cross
    // a boundary. With 16, a 17-byte plaintext makes two fragments and 17 + 2 * 16 = 49 bytes of
    // output; 32 bytes also make two, giving 64.
    size_t buf;
    // All five are hex text. The 32-digit keys decode to 16 bytes, and ad is the associated data,
    // which is authenticated but does not appear in the output.
    const char *key, *nonce, *ad, *plain, *cipher;
  };
  const Case cases[] = {
      {16, "00000000000000000000000000000000", "0000000000000000", "", "", "e0247a864e783cecb1f7996c13cd3f64"},
      {16, "10000000000000000000000000000000", "0000000000000000", "", "", "0ea5336db7013554c07aa43b369e5655"},
      {16, "10000000000000000000000000000000", "1000000000000000", "", "", "a52763497d2e64ee49bf4c72dc6881e7"},
      {16, "10000000000000000000000000000000", "1000000000000000", "00", "", "2d9ede532b1f5f034e22375d816f76c2"},
      {16, "10000000000000000000000000000000", "1000000000000000", "00", "00", "61ed193d12a2adf6f1c41f31de4ead6c5c"},
      {16, "20000000000000000000000000000000", "1000000000000000", "00", "00", "4b6e93acd3e4602b9c1ad49da985d1f872"},
      {16, "00000000000000000000000000000000", "0000000000000000", "0000000000000000", "0000000000000000", "4661d681f92680d7a307c7a036700edde4697a1f3ba7e01b"},
      {16, "00000000000000000000000000000001", "2000000000000000", "1000000000000000", "00000000000000000000000000000000", "8501dcfa461a0860ef9933655b1e59a9e7db1ed363b6ff80f219ca986dca9ce2"},
      {16, "0a7a6d49e4ad042f1e1ffa168849d651", "4a9ba500be169ab3", "d40703848d887a01664c30734fa370581c5f8f6d0ea7bfdd", "424d6d60d7e08b3b41e968fc4557b93c", "aa4b4ca42d587b98d0d5f009c0efbc4fcaaefdc1c79a3cfe07801ed8c708d259"},
      {16, "10000000000000000000000000000000", "0000000000000002", "", "0000000000000000000000000000000000", "691deb7b9ccbee91f48d12c7ad5fe3cd4e1e5e7d394f06b91228ec9a5dd2456ac7de9502a0b4010fb1ee1db94e940458fb"},
      {16, "20000000000000000000000000000000", "2000000000000000", "00", "0000000000000000000000000000000000000000000000000000000000000000", "f58d8fef7ac7782a4361a79c07f5e6c4672d8a45e6cb9ef67cb7177897358deb8d338d313d44f78e0b68a3723d7ca0fe5f62aa8af0a72e508f5d5f8491ecedb2"},
      {16, "000102030405060708090a0b0c0d0e0f", "0001020304050607", "0102030405060708090a0b0c0d0e0f10", "0000000000000000000000000000000000000000000000000000000000000000", "beffe57efbdadb693b5545d58454ba746c5362c6f37b65da457d85bfe6af8972cfea267b03f14aedf25e7501e88c0d79f5440d0ac49e5c4fdaab4dfac9aec4d3"},
      {17, "67fc3ffd5353a432a6cbc982007606c8", "6958a70a975e32c6", "", "", "076243570112d32362c1d9e4ab4096ca"},
      {17, "31dd758d120fd5d30063921a21f723be", "d3794fe387018e32", "1d838b6e861ea7576de110e08818de82a27337a99db7b95aa95c3347971ad4cfa0ef0960d6645f5a64f88c7d", "d0ae0d85e93ed6be853ded2031643116a03215b4fda224d2986d7233039aa47e91b686f4", "a6fe911b94e0b25a25bf6da71f28ad6a6b6920be01589e9194226f77c164606545d5cbdb76c99415b468c54517f5a8bc8dc8ac13b1b4285fe36f37f7884d5e4bfb32ecef56b4026bf02bfb1d4fce222e01ef9db9"},
  };
  for (const auto& c : cases) {
    // The ciphertext differs from row to row, so it serves as the name of the case.
    SCOPED_TRACE(c.cipher);
    auto sealed = sealStream(crypto::AEAD::AesGcm, unhex(c.key), unhex(c.nonce), unhex(c.plain), unhex(c.ad), c.buf);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    EXPECT_EQ(crypto::hex(*sealed), c.cipher);
    auto opened = openStream(crypto::AEAD::AesGcm, unhex(c.key), unhex(c.nonce), unhex(c.cipher), unhex(c.ad), c.buf);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // Compared as hex, so a mismatch prints readably although the plaintext is binary.
    EXPECT_EQ(crypto::hex(*opened), c.plain);
  }
}

}  // namespace
}  // namespace vesk::minio
