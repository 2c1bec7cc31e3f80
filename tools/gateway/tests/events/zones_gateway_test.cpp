// Zones as a site runs them: varneld with two varnel-sim readers (their fields given by tag
// files, changed by restarting the reader), a real mosquitto, and the zone events a consumer
// receives against what happened in the field, across a kill -9 and a SIGTERM of the gateway.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fixture.hpp"

namespace varneld::test {
namespace {

// EPC -> the zone events a consumer has for it, in order: "arrived dock", "moved floor<-dock"...
std::map<std::string, std::vector<std::string>> zoneHistory(const Client& client) {
    std::map<std::string, std::vector<std::string>> history;
    std::set<std::string> ids;
    for (const Json& message : client.json("/events")) {
        if (!ids.insert(message["id"].get<std::string>()).second) continue;  // a resend
        for (const Json& event : message["data"]["events"]) {
            std::string text =
                event["event"].get<std::string>() + " " + event["zone"].get<std::string>();
            if (event.contains("from")) text += "<-" + event["from"].get<std::string>();
            history[event["epc"]].push_back(text);
        }
    }
    return history;
}

void writeField(const fs::path& file, const std::vector<std::pair<std::string, int>>& tags) {
    Json list = Json::array();
    for (const auto& [epc, rssi] : tags)
        list.push_back({{"epc", epc}, {"antenna", 1}, {"rssi", rssi}});
    std::ofstream(file) << Json{{"tags", list}}.dump();
}

TEST_F(GatewayTest, ZoneEventsTellWhatHappenedOnceAcrossRestarts) {
    const std::string pallet = "3034257BF7194E4000000001";  // an SGTIN-96
    const std::string tote = "E2000017221101441890ABCD";
    Broker broker(directory_);
    writeField(directory_ / "door.json", {{pallet, 90}, {tote, 80}});
    writeField(directory_ / "aisle.json", {{pallet, 50}});
    SimProcess door(directory_, "127.0.0.2", 0, 1,
                    {"--tag-file", (directory_ / "door.json").string()});
    SimProcess aisle(directory_, "127.0.0.3", 0, 2,
                     {"--tag-file", (directory_ / "aisle.json").string()});
    Client client(broker.port(), "consumer", {"varnel/dock1/zone/+/events", "varnel/dock1/epcis"});
    const std::vector<ReaderEntry> readers = {{"door", door.uri(), ""}, {"aisle", aisle.uri(), ""}};
    const std::string zones = "[epcis]\n[zones]\ndeparted_after_ms = 1500\npath = \"" +
                              (directory_ / "zones.db").string() +
                              "\"\n[[zone]]\nname = \"dock\"\nantennas = [\"door:1\"]\n"
                              "read_point = \"urn:epc:id:sgln:0614141.00777.3\"\n"
                              "biz_location = \"urn:epc:id:sgln:0614141.00777.0\"\n"
                              "[[zone]]\nname = \"floor\"\nantennas = [\"aisle:1\"]\n";
    auto gateway = std::make_unique<Gateway>(directory_, broker.url(), readers, zones);
    const std::map<std::string, std::vector<std::string>> arrived = {{pallet, {"arrived dock"}},
                                                                     {tote, {"arrived dock"}}};
    ASSERT_TRUE(waitUntil([&] { return zoneHistory(client) == arrived; }, 15s)) << gateway->log();

    EXPECT_EQ(gateway->metric("varneld_zone_tags_present{zone=\"dock\"}"), 2);
    EXPECT_EQ(gateway->metric("varneld_zone_events_total{zone=\"dock\",event=\"arrived\"}"), 2);
    EXPECT_EQ(gateway->metric("varneld_zone_store_failing"), 0);

    // The API's view: the zones, and the tags in one.
    {
        httplib::Client http("127.0.0.1", gateway->httpPort());
        const auto zonesAnswer = http.Get("/api/v1/zones");
        ASSERT_TRUE(zonesAnswer && zonesAnswer->status == 200);
        const Json list = Json::parse(zonesAnswer->body)["zones"];
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0]["zone"], "dock");
        EXPECT_EQ(list[0]["present"], 2);
        const auto tagsAnswer = http.Get("/api/v1/zones/dock/tags");
        ASSERT_TRUE(tagsAnswer && tagsAnswer->status == 200);
        std::set<std::string> listed;
        const Json answer = Json::parse(tagsAnswer->body);
        for (const Json& tag : answer["tags"]) listed.insert(tag["epc"]);
        EXPECT_EQ(listed, (std::set<std::string>{pallet, tote})) << tagsAnswer->body;
        const auto unknown = http.Get("/api/v1/zones/nowhere/tags");
        ASSERT_TRUE(unknown);
        EXPECT_EQ(unknown->status, 404);
    }

    // The message as consumers take it: the message model's envelope, the tag's identity.
    const Json message = client.json("/zone/dock/events").front();
    EXPECT_EQ(message["type"], "varnel.zone-events");
    EXPECT_EQ(message["source"], "varnel/dock1/zone/dock");
    EXPECT_TRUE(message["id"].get<std::string>().starts_with("dock1/zone/dock/"));
    for (const Json& event : message["data"]["events"]) {
        EXPECT_EQ(event["zone"], "dock");
        EXPECT_GE(event["readCount"].get<int>(), 1);
        EXPECT_GE(event["peakRssi"].get<int>(), 77);
        if (event["epc"] == pallet) {
            EXPECT_EQ(event["scheme"], "sgtin-96");
        }
    }

    // kill -9 and back: the tags stayed, so nothing is said of them.
    gateway->stop(SIGKILL);
    gateway = std::make_unique<Gateway>(directory_, broker.url(), readers, zones);
    std::this_thread::sleep_for(4s);  // past departed_after_ms of rounds
    EXPECT_EQ(zoneHistory(client), arrived) << gateway->log();
    EXPECT_NE(gateway->log().find("2 tag(s) present"), std::string::npos) << gateway->log();

    // A reload that changes a zone's settings and adds one keeps the tags where they are.
    const std::string reloaded = zones + "[[zone]]\nname = \"yard\"\nantennas = [\"aisle:2\"]\n";
    gateway->rewrite(readers,
                     std::string(reloaded).replace(reloaded.find("departed_after_ms = 1500"), 24,
                                                   "departed_after_ms = 1600"));
    gateway->signal(SIGHUP);
    ASSERT_TRUE(waitUntil(
        [&] { return gateway->log().find("reload: 3 zone(s)") != std::string::npos; }, 10s))
        << gateway->log();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(zoneHistory(client), arrived) << gateway->log();

    // The door's field empties: the pallet, still heard in the aisle, moves; the tote departs.
    writeField(directory_ / "door.json", {});
    door.kill();
    door.start();
    const std::map<std::string, std::vector<std::string>> after = {
        {pallet, {"arrived dock", "moved floor<-dock"}}, {tote, {"arrived dock", "departed dock"}}};
    ASSERT_TRUE(waitUntil([&] { return zoneHistory(client) == after; }, 15s)) << gateway->log();

    // A clean stop and start: the pallet stays on the floor without a word.
    EXPECT_EQ(gateway->stop(SIGTERM), 0);
    gateway = std::make_unique<Gateway>(directory_, broker.url(), readers, zones);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(zoneHistory(client), after) << gateway->log();

    // Every zone message as the schema has it.
    {
        std::ofstream lines(directory_ / "zone-messages.jsonl");
        for (const Json& message : client.json("/events")) lines << message.dump() << "\n";
    }
    Process schema({"/usr/bin/python3", VALIDATE_ZONE_EVENTS_PATH, SCHEMA_DIRECTORY,
                    (directory_ / "zone-messages.jsonl").string()},
                   directory_ / "zone-schema.log");
    EXPECT_EQ(schema.stop(0, 60s), 0) << readFile(directory_ / "zone-schema.log");

    // Beside them, EPCIS: one ObjectEvent per zone event (a resend carries the same eventID),
    // each document valid for GS1's schema and context.
    std::map<std::string, Json> objects;
    std::vector<std::string> files;
    for (const Json& document : client.json("/epcis")) {
        for (const Json& object : document["epcisBody"]["eventList"])
            objects[object["eventID"]] = object;
        files.push_back(
            (directory_ / ("epcis-" + std::to_string(files.size()) + ".json")).string());
        std::ofstream(files.back()) << document.dump();
    }
    ASSERT_EQ(objects.size(), 4u);
    std::multiset<std::string> steps;
    for (const auto& [id, object] : objects) {
        steps.insert(object["bizStep"].get<std::string>() + " " +
                     object["varnel:zone"].get<std::string>());
        if (object["varnel:zone"] == "dock") {
            EXPECT_EQ(object["readPoint"]["id"], "urn:epc:id:sgln:0614141.00777.3");
        }
    }
    EXPECT_EQ(steps, (std::multiset<std::string>{"arriving dock", "arriving dock", "arriving floor",
                                                 "departing dock"}));
    if (fs::exists(EPCIS_REFERENCE_DIR)) {
        std::vector<std::string> args = {"/usr/bin/python3", VALIDATE_EPCIS_PATH,
                                         EPCIS_REFERENCE_DIR};
        args.insert(args.end(), files.begin(), files.end());
        Process check(args, directory_ / "validate.log");
        EXPECT_EQ(check.stop(0, 60s), 0) << readFile(directory_ / "validate.log");
    }
}

}  // namespace
}  // namespace varneld::test
