/*
 * Hashes byte strings with SipHash-1-3 and derives fresh keys with the same hash. keyed_hash mixes
 * the input into a SipState eight bytes at a time, then adds a closing word and the final rounds.
 * fresh_hash_key hashes a running number under a secret drawn on its first call, so callers get
 * keys but not the secret.
 */
#include "util/keyed_hash.h"

#include <sys/random.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

namespace corvalen {

namespace {

// The 8 bytes at `p` as a little-endian number, as SipHash reads its input on every machine.
std::uint64_t little_endian_at(const char* p) {
  std::uint64_t m;
  // Copied rather than read through a cast pointer, since `p` may have any alignment.
  std::memcpy(&m, p, sizeof m);
  if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
  return m;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

HashKey process_secret() {
  HashKey secret;
  char bytes[sizeof secret.k0 + sizeof secret.k1];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // May deliver fewer bytes than asked for, so the loop goes on from `got`.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += std::size_t(n);
    } else if (errno != EINTR) {
      break;
    }
  }
  if (got < sizeof bytes) {  // a kernel without getrandom: the library's own source
    std::random_device device;
    for (char& b : bytes) b = static_cast<char>(device());
  }
  secret.k0 = little_endian_at(bytes);
  secret.k1 = little_endian_at(bytes + sizeof secret.k0);
  return secret;
}

}  // namespace

std::uint64_t keyed_hash(const HashKey& key, std::string_view bytes) {
  SipState s{0x736f6d6570736575ULL ^ key.k0, 0x646f72616e646f6dULL ^ key.k1, 0x6c7967656e657261ULL ^ key.k0,
             0x7465646279746573ULL ^ key.k1};
  const std::size_t n = bytes.size();
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(little_endian_at(bytes.data() + i));
  // The top byte holds the length modulo 256, the lower seven the leftover input: for 11 bytes,
  // `whole` is 8, bytes 8 to 10 take shifts 0, 8 and 16, and the top byte is 11.
  std::uint64_t last = std::uint64_t(n) << 56;
  for (std::size_t i = whole; i < n; ++i)
    last |= std::uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

HashKey fresh_hash_key() {
  static const HashKey secret = process_secret();
  static std::atomic<std::uint64_t> drawn{0};
  // Relaxed order is enough: only the number's uniqueness matters, and no other data is published
  // through it.
  const std::uint64_t n = drawn.fetch_add(1, std::memory_order_relaxed);
  char counter[2 * sizeof n];
  std::memcpy(counter, &n, sizeof n);
  std::memset(counter + sizeof n, 0, sizeof n);
  HashKey key;
  key.k0 = keyed_hash(secret, std::string_view(counter, sizeof counter));
  // Changes the hashed message, as k1 would otherwise equal k0.
  counter[sizeof n] = 1;
  key.k1 = keyed_hash(secret, std::string_view(counter, sizeof counter));
  return key;
}

}  // namespace corvalen
