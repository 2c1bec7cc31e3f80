// The identity cache gives every key its own value, however the keys collide, and keeps nothing
// a failed make left half done.
#include "epc_cache.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Cache = varnel::tools::EpcCache<std::string, 16>;  // four sets of four

// Hex keys of every length up to past the longest kept, many more than the entries.
TEST(EpcCache, EveryKeyGetsItsOwnValue) {
    std::mt19937 random(7);
    std::vector<std::string> keys;
    for (int i = 0; i < 400; ++i) {
        std::string key(random() % 80, '0');
        for (char& c : key) c = "0123456789ABCDEF"[random() % 16];
        keys.push_back(key);
    }
    Cache cache;
    int made = 0;
    const auto make = [&made](std::string_view key, std::string& value) {
        ++made;
        value = "id:" + std::string(key);
    };
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::string& key = keys[(i * 7 + static_cast<std::size_t>(round)) % keys.size()];
            ASSERT_EQ(cache.find(key, make), "id:" + key);
            // Asked again at once: kept, unless too long to keep.
            const int before = made;
            ASSERT_EQ(cache.find(key, make), "id:" + key);
            EXPECT_EQ(made, before + (key.size() > Cache::maxKey ? 1 : 0));
        }
    }
}

TEST(EpcCache, AMakeThatThrowsLeavesNoValue) {
    Cache cache;
    const auto fail = [](std::string_view, std::string& value) {
        value = "half";
        throw std::runtime_error("decode failed");
    };
    EXPECT_THROW(cache.find("3074257BF7194E4000001A85", fail), std::runtime_error);
    EXPECT_EQ(cache.find("3074257BF7194E4000001A85",
                         [](std::string_view, std::string& value) { value = "whole"; }),
              "whole");
}

}  // namespace
