// What an EPC decodes to, kept for the EPCs seen last. An inventory reports the same few tags
// round after round, so a caller that shows identities (the CLI's tables, varneld's events)
// decodes each tag once and looks it up after. Keyed by the EPC as the caller holds it: the
// hex text a report carries (so that a hit costs no parse) or its bytes. Four ways a set, the
// set chosen by a hash of the key, the oldest way of the set replaced (a field of nearly as many
// tags as entries then still hits); one fixed array, no allocation after construction. Not
// thread-safe: one per thread or under the caller's lock.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace varnel::tools {

template <typename Value, std::size_t Entries>
class EpcCache {
    static constexpr std::size_t ways = 4;
    static constexpr std::size_t sets = Entries / ways;
    static_assert(std::has_single_bit(Entries) && sets > 1);

  public:
    // A 256-bit EPC in hex; longer keys are decoded every time.
    static constexpr std::size_t maxKey = 64;

    // The value for key: the one kept, or make(key, value) into the entry the key hashes to.
    template <typename Make>
    const Value& find(std::string_view key, Make&& make) {
        if (key.size() > maxKey) {
            make(key, spare_);
            return spare_;
        }
        Set& set = sets_[slot(key)];
        for (Entry& entry : set.entries)
            if (entry.length == key.size() && same(entry.key.data(), key.data(), key.size()))
                return entry.value;
        Entry& entry = set.entries[set.oldest];
        set.oldest = static_cast<std::uint8_t>((set.oldest + 1) % ways);
        entry.length = noKey;  // a make that throws leaves no half-made value behind a key
        make(key, entry.value);
        std::memcpy(entry.key.data(), key.data(), key.size());
        entry.length = static_cast<std::uint8_t>(key.size());
        return entry.value;
    }

  private:
    static constexpr std::uint8_t noKey = 0xFF;
    struct Entry {
        std::uint8_t length = noKey;
        std::array<char, maxKey> key{};
        Value value{};
    };
    struct Set {
        std::array<Entry, ways> entries{};
        std::uint8_t oldest = 0;
    };

    static std::uint64_t word(const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        return w;
    }
    // Whole words, the last one overlapping the one before when the length is no multiple of 8.
    static std::size_t slot(std::string_view key) {
        const std::size_t n = key.size();
        std::uint64_t h = n;
        if (n >= 8) {
            for (std::size_t i = 0; i + 8 <= n; i += 8) h = (h ^ word(key.data() + i)) * mix;
            if (n % 8) h = (h ^ word(key.data() + n - 8)) * mix;
        } else {
            for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * mix;
        }
        // A product's high bits depend on all of its factor's bits, its low bits only on the low.
        return static_cast<std::size_t>(h >> (64 - std::countr_zero(sets)));
    }
    static bool same(const char* a, const char* b, std::size_t n) {
        if (n < 8) return std::memcmp(a, b, n) == 0;
        for (std::size_t i = 0; i + 8 <= n; i += 8)
            if (word(a + i) != word(b + i)) return false;
        return n % 8 == 0 || word(a + n - 8) == word(b + n - 8);
    }
    static constexpr std::uint64_t mix = 0x9E3779B97F4A7C15ull;

    std::array<Set, sets> sets_{};
    Value spare_{};
};

}  // namespace varnel::tools
