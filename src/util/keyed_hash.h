#pragma once
// A keyed hash for tables whose keys come from outside: SipHash-1-3 (64-bit result) under a
// 128-bit key. Without the key, nobody can choose texts that land in the same slots, so a table
// filled with chosen keys stays as fast as one filled with any others. Every table takes a key of
// its own (fresh_hash_key): they are drawn from a secret this process takes from the kernel's
// random source once, so no table's key tells anything about another's.
#include <cstdint>
#include <string_view>

namespace corvalen {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

std::uint64_t keyed_hash(const HashKey& key, std::string_view bytes);

// A key for a new table; thread-safe and cheap (two hashes).
HashKey fresh_hash_key();

}  // namespace corvalen
