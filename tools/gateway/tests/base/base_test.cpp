// What the gateway stands on, in-process: the time text against the C library's calendar,
// where the state goes, and the readers' locations as the tools read them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/state_directory.hpp"
#include "base/time_text.hpp"

namespace varneld {
namespace {

std::string reference(std::int64_t micros) {
    const std::int64_t millis = micros >= 0 ? micros / 1000 : (micros - 999) / 1000;
    const std::int64_t seconds = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis - seconds * 1000));
    return std::string(text) + fraction;
}

TEST(TimeText, MatchesTheCalendarAcrossLeapYearsCenturiesAndSecondEdges) {
    const std::int64_t day = 86'400'000'000;
    std::vector<std::int64_t> instants = {
        0,
        999,
        -1,                       // 1969-12-31T23:59:59.999Z
        951'782'400'000'000 - 1,  // the last moment of 2000-02-28
        951'782'400'000'000,      // 2000-02-29 (a leap century)
        4'107'542'400'000'000,    // 2100-03-01 (no leap day before it)
        1'709'164'799'999'999,    // 2024-02-28T23:59:59.999999Z
        253'402'300'799'999'000,  // 9999-12-31T23:59:59.999Z
    };
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i)
        instants.push_back(static_cast<std::int64_t>(random() % (300 * 365 * (day / 1000))) * 1000 /
                           7);
    for (const std::int64_t micros : instants)
        EXPECT_EQ(rfc3339(micros), reference(micros)) << micros;
    // The remembered second is per thread and follows the clock back and forth.
    EXPECT_EQ(rfc3339(day + 5'000), "1970-01-02T00:00:00.005Z");
    EXPECT_EQ(rfc3339(5'000), "1970-01-01T00:00:00.005Z");
    EXPECT_EQ(rfc3339(day + 5'000), "1970-01-02T00:00:00.005Z");
}

TEST(StateDirectory, FollowsSystemdThenXdgThenHome) {
    struct Case {
        const char* stateDirectory;
        const char* xdgStateHome;
        const char* home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/var/lib/varneld", "/x", "/h", "/var/lib/varneld"},
        {"/var/lib/a:/var/lib/b", nullptr, "/h", "/var/lib/a"},  // several: the first
        {nullptr, "/x", "/h", "/x/varneld"},
        {"", "relative", "/h", "/h/.local/state/varneld"},  // relative XDG values are ignored
        {nullptr, nullptr, "/h", "/h/.local/state/varneld"},
    };
    const char* names[] = {"STATE_DIRECTORY", "XDG_STATE_HOME", "HOME"};
    std::optional<std::string> saved[3];
    for (int i = 0; i < 3; ++i) {
        if (const char* value = std::getenv(names[i])) saved[i] = value;
    }
    for (const Case& c : cases) {
        const char* values[] = {c.stateDirectory, c.xdgStateHome, c.home};
        for (int i = 0; i < 3; ++i) {
            if (values[i])
                ::setenv(names[i], values[i], 1);
            else
                ::unsetenv(names[i]);
        }
        EXPECT_EQ(stateDirectory(), c.expected) << (c.stateDirectory ? c.stateDirectory : "-")
                                                << " " << (c.xdgStateHome ? c.xdgStateHome : "-");
    }
    for (int i = 0; i < 3; ++i) {
        if (saved[i])
            ::setenv(names[i], saved[i]->c_str(), 1);
        else
            ::unsetenv(names[i]);
    }

    namespace fs = std::filesystem;
    const fs::path root =
        fs::temp_directory_path() / ("varneld-state-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path file = root / "a" / "b" / "dock1.queue.db";
    EXPECT_EQ(prepareDirectoryOf(file.string(), false), "");  // --check: would be made
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(prepareDirectoryOf(file.string(), true), "");
    for (const fs::path& made : {root, root / "a", root / "a" / "b"})
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    fs::remove_all(root);
}

}  // namespace
}  // namespace varneld

namespace varneld {
namespace {

// The reader location texts the tools' and Python's parsers are held to
// (tests/data/reader_uris.json), as a configuration's `uri` reads them.
TEST(ConfigReaderUri, TheLocationTableReadsAsTheToolsReadIt) {
    std::ifstream file(VARNEL_READER_URI_TABLE);
    ASSERT_TRUE(file) << VARNEL_READER_URI_TABLE;
    const nlohmann::json table = nlohmann::json::parse(file);
    const auto config = [](const std::string& uri) {
        // A TOML literal string: the text exactly as written.
        return parseConfig(
            "[gateway]\nname = \"dock1\"\n[[reader]]\nname = \"r\"\nuri = '" + uri + "'\n",
            "varneld.toml");
    };
    for (const auto& c : table["valid"]) {
        const std::string text = c["text"];
        SCOPED_TRACE(text);
        try {
            const GatewayConfig read = config(text);
            ASSERT_EQ(read.readers.size(), 1u);
            EXPECT_EQ(read.readers[0].location, varnel::tools::parseReaderUri(text));
            EXPECT_EQ(read.readers[0].location.text, c["canonical"]);
        } catch (const ConfigError& error) {
            ADD_FAILURE() << error.what();
        }
    }
    for (const auto& c : table["invalid"]) {
        const std::string text = c["text"];
        if (text.find('\'') != std::string::npos || text.find('\n') != std::string::npos) continue;
        SCOPED_TRACE(text);
        try {
            config(text);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& error) {
            const std::string said = error.what();
            EXPECT_NE(said.find("reader[0].uri"), std::string::npos) << said;
            // An empty text is refused by the configuration's own words for a missing value.
            if (!text.empty()) {
                EXPECT_NE(said.find(c["message"].get<std::string>()), std::string::npos) << said;
            }
        }
    }
}

}  // namespace
}  // namespace varneld
