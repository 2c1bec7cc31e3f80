// llrpjs, an LLRP client from npm, drives one of varneld's LLRP readers:
//   node client.js PORT
// Prints one JSON line: what it saw (EPCs with antenna and RSSI, the steps' statuses), or the
// step that failed. Messages are awaited one at a time: llrpjs takes one message per read.
"use strict";
const { LLRPClient, LLRPCore } = require("llrpjs");

const port = Number(process.argv[2]);
const result = { steps: {}, tags: {}, reports: 0 };

function statusOf(message) {
  return message.getLLRPStatus().getStatusCode();
}

async function expectSuccess(client, name, message) {
  if (process.env.LLRPJS_TRACE) process.stderr.write(`${name}\n`);
  const response = await client.transact(message, 10000);
  const code = statusOf(response);
  result.steps[name] = code;
  if (code !== "M_Success") throw new Error(`${name}: ${code}`);
  return response;
}

async function connectionStatus(client) {
  const message = await client.recv(10000);
  if (!(message instanceof LLRPCore.READER_EVENT_NOTIFICATION))
    throw new Error(`expected READER_EVENT_NOTIFICATION, got ${message.getName()}`);
  return message.getReaderEventNotificationData().getConnectionAttemptEvent()?.getStatus();
}

// The next message of `name`, taking others in between.
async function next(client, name, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const left = end - Date.now();
    if (left <= 0) throw new Error(`no ${name} in ${timeout} ms`);
    const message = await client.recv(left);
    if (message.getName() === name) return message;
  }
}

// A TV parameter's value: llrpjs hands the parameter, whose getter (`field`) has it.
function valueOf(data, name, field = name) {
  const found = data[`get${name}`]();
  return found && typeof found === "object" ? found[`get${field}`]() : found;
}

function collect(report) {
  result.reports++;
  let list = report.getTagReportData();
  if (!list) return;
  if (!Array.isArray(list)) list = [list];
  for (const data of list) {
    const parameter = data.getEPCParameter();
    const epc = String(parameter.getEPC ? parameter.getEPC() : valueOf(parameter, "EPC")).toUpperCase();
    result.tags[epc] = {
      antenna: valueOf(data, "AntennaID"),
      rssi: valueOf(data, "PeakRSSI"),
      seen: valueOf(data, "TagSeenCount", "TagCount"),
      first: String(valueOf(data, "FirstSeenTimestampUTC", "Microseconds")),
    };
  }
}

function roSpec(id, start, stop, aiStop, report) {
  return new LLRPCore.ADD_ROSPEC({
    data: {
      ROSpec: {
        ROSpecID: id,
        Priority: 0,
        CurrentState: "Disabled",
        ROBoundarySpec: { ROSpecStartTrigger: start, ROSpecStopTrigger: stop },
        AISpec: {
          AntennaIDs: [0],
          AISpecStopTrigger: aiStop,
          InventoryParameterSpec: { InventoryParameterSpecID: 1, ProtocolID: "EPCGlobalClass1Gen2" },
        },
        ROReportSpec: {
          ROReportTrigger: report,
          N: 0,
          TagReportContentSelector: {
            EnableROSpecID: true, EnableSpecIndex: false, EnableInventoryParameterSpecID: false,
            EnableAntennaID: true, EnableChannelIndex: false, EnablePeakRSSI: true,
            EnableFirstSeenTimestamp: true, EnableLastSeenTimestamp: true,
            EnableTagSeenCount: true, EnableAccessSpecID: false,
          },
        },
      },
    },
  });
}

(async () => {
  const client = new LLRPClient({ host: "127.0.0.1", port });
  client.on("error", () => {});
  let step = "connect";
  try {
    await client.connect();
    result.steps.connect = await connectionStatus(client);
    if (result.steps.connect !== "Success") throw new Error(`connect: ${result.steps.connect}`);

    step = "second client";
    const second = new LLRPClient({ host: "127.0.0.1", port });
    second.on("error", () => {});
    const closed = new Promise(resolve => second.on("disconnect", resolve));
    await second.connect();
    result.steps.second = await connectionStatus(second);
    // The reader closes a refused connection itself.
    await Promise.race([closed, new Promise((_, reject) =>
      setTimeout(() => reject(new Error("the refused connection stayed open")), 5000))]);

    step = "capabilities";
    const capabilities = await expectSuccess(client, "capabilities",
      new LLRPCore.GET_READER_CAPABILITIES({ data: { RequestedData: "All" } }));
    result.antennas = capabilities.getGeneralDeviceCapabilities().getMaxNumberOfAntennaSupported();
    result.firmware = capabilities.getGeneralDeviceCapabilities().getReaderFirmwareVersion();

    step = "config";
    await expectSuccess(client, "getConfig", new LLRPCore.GET_READER_CONFIG({
      data: { AntennaID: 0, RequestedData: "All", GPIPortNum: 0, GPOPortNum: 0 } }));
    await expectSuccess(client, "reset", new LLRPCore.SET_READER_CONFIG({
      data: { ResetToFactoryDefault: true } }));
    await expectSuccess(client, "deleteAll", new LLRPCore.DELETE_ROSPEC({ data: { ROSpecID: 0 } }));

    step = "keepalive";
    await expectSuccess(client, "keepalive", new LLRPCore.SET_READER_CONFIG({
      data: { ResetToFactoryDefault: false,
              KeepaliveSpec: { KeepaliveTriggerType: "Periodic", PeriodicTriggerValue: 1000 } } }));
    await next(client, "KEEPALIVE");
    await client.send(new LLRPCore.KEEPALIVE_ACK());
    await expectSuccess(client, "keepaliveOff", new LLRPCore.SET_READER_CONFIG({
      data: { ResetToFactoryDefault: false,
              KeepaliveSpec: { KeepaliveTriggerType: "Null", PeriodicTriggerValue: 0 } } }));

    step = "periodic ROSpec";
    await expectSuccess(client, "addPeriodic", roSpec(1,
      { ROSpecStartTriggerType: "Periodic", PeriodicTriggerValue: { Offset: 0, Period: 2500 } },
      { ROSpecStopTriggerType: "Null", DurationTriggerValue: 0 },
      { AISpecStopTriggerType: "Duration", DurationTrigger: 1500 },
      "Upon_N_Tags_Or_End_Of_AISpec"));
    await expectSuccess(client, "enablePeriodic", new LLRPCore.ENABLE_ROSPEC({ data: { ROSpecID: 1 } }));
    collect(await next(client, "RO_ACCESS_REPORT"));
    collect(await next(client, "RO_ACCESS_REPORT"));  // the next period's
    // Quiet until the next start: no report crosses the transaction.
    await expectSuccess(client, "deletePeriodic", new LLRPCore.DELETE_ROSPEC({ data: { ROSpecID: 1 } }));

    step = "duration ROSpec";
    await expectSuccess(client, "addDuration", roSpec(2,
      { ROSpecStartTriggerType: "Null" },
      { ROSpecStopTriggerType: "Duration", DurationTriggerValue: 60000 },
      { AISpecStopTriggerType: "Null", DurationTrigger: 0 },
      "None"));
    await expectSuccess(client, "enableDuration", new LLRPCore.ENABLE_ROSPEC({ data: { ROSpecID: 2 } }));
    await expectSuccess(client, "start", new LLRPCore.START_ROSPEC({ data: { ROSpecID: 2 } }));
    await new Promise(resolve => setTimeout(resolve, 1500));
    await expectSuccess(client, "stop", new LLRPCore.STOP_ROSPEC({ data: { ROSpecID: 2 } }));
    // Trigger None: the tags wait for GET_REPORT (a report sent right behind the STOP's answer
    // would wait in llrpjs for the next bytes to come).
    await client.send(new LLRPCore.GET_REPORT());
    collect(await next(client, "RO_ACCESS_REPORT"));
    await expectSuccess(client, "delete", new LLRPCore.DELETE_ROSPEC({ data: { ROSpecID: 2 } }));

    step = "close";
    await expectSuccess(client, "close", new LLRPCore.CLOSE_CONNECTION());
    await client.disconnect();
    result.ok = true;
  } catch (e) {
    result.ok = false;
    result.failed = `${step}: ${e && e.message ? e.message : e}`;
  }
  process.stdout.write(JSON.stringify(result, (key, value) =>
    typeof value === "bigint" ? value.toString() : value) + "\n");
  process.exit(0);
})();
