// The zones' configuration as a check reads it: what a good file gives, and every mistake named
// at its line with its key.
#include <gtest/gtest.h>

#include <string>

#include "base/config.hpp"

namespace varneld {
namespace {

const std::string readers =
    "[gateway]\nname = \"dock1\"\n"
    "[queue]\npath = \"/tmp/q.db\"\n"
    "[[reader]]\nname = \"door3a\"\nuri = \"tcp://10.0.0.21:6000\"\n"
    "[[reader]]\nname = \"door3b\"\nuri = \"tcp://10.0.0.22:6000\"\nantennas = [1, 2]\n";  // 1-11

TEST(ZonesConfig, DefaultsAndPerZoneSettings) {
    const GatewayConfig config = parseConfig(
        readers +
            "[zones]\nmin_rssi = 40\ndeparted_after_ms = 8000\nmoved_decay_db_per_s = 0.5\n"
            "path = \"/tmp/z.db\"\n"
            "[[zone]]\nname = \"dock-3\"\nantennas = [\"door3a:1\", \"door3a:2\", \"door3b:1\"]\n"
            "read_point = \"urn:epc:id:sgln:0614141.00777.3\"\n"
            "biz_location = \"https://id.example.com/414/0614141007770\"\n"
            "[[zone]]\nname = \"floor\"\nantennas = [\"door3b:2\"]\nmoved_margin_db = 8\n"
            "rssi_window = 5\n",
        "varneld.toml");
    ASSERT_EQ(config.zones.size(), 2u);
    const ZoneConfig& dock = config.zones[0];
    EXPECT_EQ(dock.antennas,
              (std::vector<ZoneAntenna>{{"door3a", 1}, {"door3a", 2}, {"door3b", 1}}));
    EXPECT_EQ(dock.readPoint, "urn:epc:id:sgln:0614141.00777.3");
    EXPECT_EQ(dock.settings.minRssi, 40);
    EXPECT_EQ(dock.settings.departedAfter, std::chrono::milliseconds(8000));
    EXPECT_EQ(dock.settings.movedDecayDbPerS, 0.5);
    EXPECT_EQ(dock.settings.movedMarginDb, 6);
    const ZoneConfig& floor = config.zones[1];
    EXPECT_EQ(floor.settings.movedMarginDb, 8);
    EXPECT_EQ(floor.settings.rssiWindow, 5);
    EXPECT_EQ(floor.settings.minRssi, 40);  // from [zones]
    EXPECT_EQ(config.zonesPath, "/tmp/z.db");
}

TEST(ZonesConfig, MistakesAreNamedAtTheirLine) {
    const std::string zones = readers + "[zones]\npath = \"/tmp/z.db\"\n";  // 12-13
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"[[zone]]\nname = \"a\"\nantennas = [\"door9:1\"]\n",
         "varneld.toml:16:13: zone[0].antennas: \"door9:1\": no [[reader]] is named \"door9\""},
        {"[[zone]]\nname = \"a\"\nantennas = [\"door3a:9\"]\n",
         "zone[0].antennas: \"door3a:9\": antennas are 1 to 8"},
        {"[[zone]]\nname = \"a\"\nantennas = [\"door3b:3\"]\n",
         "zone[0].antennas: \"door3b:3\": reader \"door3b\" inventories antennas 1, 2 only"},
        {"[[zone]]\nname = \"a\"\nantennas = [\"door3a\"]\n",
         "zone[0].antennas: \"door3a\" is not READER:ANTENNA"},
        {"[[zone]]\nname = \"a\"\nantennas = [\"door3a:1\"]\n"
         "[[zone]]\nname = \"b\"\nantennas = [\"door3b:1\", \"door3a:1\"]\n",
         "varneld.toml:19:25: zone[1].antennas: \"door3a:1\" is in zone \"a\" already"},
        {"[[zone]]\nname = \"a\"\nantennas = [\"door3a:1\"]\n"
         "[[zone]]\nname = \"a\"\nantennas = [\"door3a:2\"]\n",
         "zone[1].name: \"a\" names another zone already"},
        {"[[zone]]\nname = \"a\"\n", "zone[0].antennas: missing"},
        {"[[zone]]\nname = \"dock 3\"\nantennas = [\"door3a:1\"]\n", "zone[0].name: may hold"},
        {"[[zone]]\nname = \"a\"\nantennas = [\"door3a:1\"]\nread_point = \"dock door 3\"\n",
         "varneld.toml:17:14: zone[0].read_point: must be a URI"},
        {"[[zone]]\nname = \"a\"\nantennas = [\"door3a:1\"]\nbiz_location = "
         "\"urn:epc:id:sgln:0614141.0077.3\"\n",
         "zone[0].biz_location: an SGLN is urn:epc:id:sgln:"},
        {"[[zone]]\nname = \"a\"\nantennas = [\"door3a:1\"]\nbiz_location = "
         "\"urn:epc:id:sgln:0614141.00777.3 4\"\n",
         "zone[0].biz_location: the SGLN's extension may not hold ' '"},
        {"[[zone]]\nname = \"a\"\nantennas = [\"door3a:1\"]\nread_point = \"https:///x\"\n",
         "zone[0].read_point: an http(s) URI names its host"},
        {"[[zone]]\nname = \"a\"\nantennas = [\"door3a:1\"]\nread_point = \"urn:x:%zz\"\n",
         "zone[0].read_point: a '%' in a URI starts an escape"},
        {"[[zone]]\nname = \"a\"\nantennas = [\"door3a:1\"]\nrssi_window = 40\n",
         "zone[0].rssi_window: 40 is out of range: 1 to 32"},
        {"[[zone]]\nname = \"a\"\nantennas = [\"door3a:1\"]\nmoved_margin_db = \"6dB\"\n",
         "zone[0].moved_margin_db: must be a number, 0 to 100"},
        {"[[zone]]\nname = \"a\"\nantennas = [\"door3a:1\"]\nmin_rsi = 4\n",
         "zone[0].min_rsi: unknown key"},
        {"[[zone]]\nname = \"a\"\nantennas = [\"door3a:1\"]\n[zones]\nmin_rssi = 300\n",
         "zones.min_rssi: 300 is out of range: 0 to 255"},
    };
    for (const Case& c : cases) {
        std::string error;
        try {
            // [zones] twice in a file is a syntax error: a case of its own puts its keys first.
            const bool ownZones = c.text.find("[zones]") != std::string::npos;
            parseConfig((ownZones ? readers : zones) + c.text, "varneld.toml");
        } catch (const ConfigError& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n--- said:\n" << error;
    }
}

TEST(ZonesConfig, EpcisVocabularyFromTheSectionOrTheZone) {
    const GatewayConfig config =
        parseConfig(readers +
                        "[epcis]\narrived_action = \"ADD\"\ndeparted_disposition = \"\"\n"
                        "epc_form = \"digital-link\"\n[zones]\npath = \"/tmp/z.db\"\n"
                        "[[zone]]\nname = \"a\"\nantennas = [\"door3a:1\"]\n"
                        "arrived_biz_step = \"https://example.com/steps/unpacking\"\n",
                    "varneld.toml");
    EXPECT_TRUE(config.epcis.enabled);
    EXPECT_TRUE(config.epcis.arrivedAdd);
    EXPECT_FALSE(config.epcis.departedDelete);
    EXPECT_TRUE(config.epcis.digitalLink);
    const ZoneConfig& zone = config.zones.at(0);
    EXPECT_EQ(zone.arrived,
              (EpcisVocabulary{"https://example.com/steps/unpacking", "in_progress"}));
    EXPECT_EQ(zone.departed, (EpcisVocabulary{"departing", ""}));
    // An empty [epcis] asks for the documents with every default.
    EXPECT_TRUE(parseConfig(readers + "[epcis]\n", "varneld.toml").epcis.enabled);
    EXPECT_FALSE(parseConfig(readers, "varneld.toml").epcis.enabled);
    for (const auto& [text, error] : {
             std::pair{"[epcis]\narrived_action = \"DELETE\"\n",
                       "epcis.arrived_action: \"DELETE\" is not one of \"OBSERVE\", \"ADD\""},
             {"[epcis]\nmoved_biz_step = \"Arriving Now\"\n",
              "epcis.moved_biz_step: must be a CBV word"},
             {"[epcis]\nextension_namespace = \"urn:x:y\"\n",
              "epcis.extension_namespace: must be a URI ending in"},
         }) {
        std::string said;
        try {
            parseConfig(readers + text, "varneld.toml");
        } catch (const ConfigError& e) {
            said = e.what();
        }
        EXPECT_NE(said.find(error), std::string::npos) << text << "\n--- said:\n" << said;
    }
}

// The identifiers a zone names, as EPCIS takes them.
TEST(ZonesConfig, IdentifiersAreSglnsOrUris) {
    for (const char* good :
         {"urn:epc:id:sgln:0614141.00777.0", "urn:epc:id:sgln:061414123456..0",
          "urn:epc:id:sgln:0614141.00777.A%2F1", "https://id.example.com/414/0614141007770/254/3",
          "urn:example:site:dock-3", "tag:example.com,2024:dock3"})
        EXPECT_EQ(identifierProblem(good), "") << good;
    for (const char* bad :
         {"", "dock3", ":x", "urn:epc:id:sgln:0614141.00777", "urn:epc:id:sgln:061414.1.0",
          "urn:epc:id:sgln:06141410077700..0", "https://", "urn:x:a b", "urn:x:\"q\"", "urn:x:%4"})
        EXPECT_NE(identifierProblem(bad), "") << bad;
}

}  // namespace
}  // namespace varneld
