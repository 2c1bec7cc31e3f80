// The operator's console of varneld: the fleet, one reader's tags and actions, and the
// gateway's state, kept live by the gateway's event feed. Plain JavaScript, no outside file.
"use strict";

const tokenKey = "varneld-token";
const svgNamespace = "http://www.w3.org/2000/svg";
const historyPoints = 150;

const state = {
  readers: new Map(),   // name -> the reader's row as the API gives it
  history: new Map(),   // name -> read rates of the last minutes
  rows: new Map(),      // name -> its <tr>
  cells: new Map(),     // name -> its square in the fleet's grid
  tags: [],
  sort: { key: "lastSeen", descending: true },
  reader: "",           // the reader shown, "" for the fleet
  feed: null,           // the AbortController of the running feed
  feedGeneration: 0,
};

const $ = (id) => document.getElementById(id);

function token() {
  return sessionStorage.getItem(tokenKey) || "";
}

function headers(extra) {
  const all = Object.assign({}, extra || {});
  if (token()) all.Authorization = "Bearer " + token();
  return all;
}

class Unauthorized extends Error {}

// One API call: its JSON answer, or an Error with the gateway's {code, text}.
async function api(method, path, body) {
  const options = { method, headers: headers(), cache: "no-store" };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  if (response.status === 401) {
    askForToken(token() ? "The token was refused." : "");
    throw new Unauthorized("unauthorized");
  }
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) {
    const error = new Error(answer.text || response.statusText);
    error.answer = answer;
    throw error;
  }
  return answer;
}

function askForToken(why) {
  sessionStorage.removeItem(tokenKey);
  stopFeed();
  $("fleet").hidden = true;
  $("reader").hidden = true;
  $("login").hidden = false;
  $("login-error").textContent = why || "";
  $("token").focus();
}

// ---- The live feed: Server-Sent Events read through fetch, so the token goes as a header.

function stopFeed() {
  if (state.feed) state.feed.abort();
  state.feed = null;
}

function setFeedState(text) {
  const feed = $("feed");
  feed.textContent = text;
  feed.dataset.state = text;
}

async function runFeed() {
  stopFeed();
  const generation = ++state.feedGeneration;
  const controller = new AbortController();
  state.feed = controller;
  const query = state.reader ? "?reader=" + encodeURIComponent(state.reader) : "";
  let delay = 500;
  while (generation === state.feedGeneration) {
    try {
      setFeedState("connecting");
      const response = await fetch("/api/v1/events" + query,
        { headers: headers(), cache: "no-store", signal: controller.signal });
      if (response.status === 401) {
        askForToken("The token was refused.");
        return;
      }
      // Every place taken: the gateway says when to come back.
      if (response.status === 429)
        delay = Math.max(delay, 1000 * (Number(response.headers.get("Retry-After")) || 5));
      if (!response.ok || !response.body) throw new Error(response.statusText);
      setFeedState("live");
      delay = 500;
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let buffered = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffered += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffered.indexOf("\n\n")) >= 0) {
          dispatch(buffered.slice(0, end));
          buffered = buffered.slice(end + 2);
        }
      }
    } catch (error) {
      if (controller.signal.aborted) return;
    }
    if (generation !== state.feedGeneration) return;
    setFeedState("reconnecting");
    await new Promise((resolve) => setTimeout(resolve, delay));
    delay = Math.min(delay * 2, 5000);
  }
}

function dispatch(block) {
  let name = "message";
  let data = "";
  for (const line of block.split("\n")) {
    if (line.startsWith("event: ")) name = line.slice(7);
    else if (line.startsWith("data: ")) data += line.slice(6);
  }
  if (!data) return;
  const message = JSON.parse(data);
  if (name === "snapshot") {
    showGateway(message.gateway);
    state.readers.clear();
    state.history.clear();
    for (const row of message.readers) {
      state.history.set(row.name, (row.rateHistory || []).slice(-historyPoints));
      state.readers.set(row.name, row);
    }
    renderFleet(true);
    renderReader();
  } else if (name === "readers") {
    for (const row of message.readers) {
      state.readers.set(row.name, Object.assign(state.readers.get(row.name) || {}, row));
    }
    renderFleet(false);
    renderReader();
  } else if (name === "rates") {
    for (const [reader, point] of Object.entries(message.points)) {
      const points = state.history.get(reader) || [];
      points.push(point);
      while (points.length > historyPoints) points.shift();
      state.history.set(reader, points);
    }
    renderFleet(false);
  } else if (name === "gateway") {
    showGateway(message);
  } else if (name === "tags" && message.reader === state.reader) {
    state.tags = message.tags;
    state.arrived = new Set(message.arrived || []);
    renderTags();
  }
}

// ---- The gateway's own state.

function showGateway(gateway) {
  if (!gateway) return;
  $("gateway-name").textContent = gateway.gateway;
  document.title = "varneld " + gateway.gateway;
  // Which output the gateway delivers to: the panel says so rather than "broker" for both.
  $("broker-label").textContent = gateway.broker.output === "nats" ? "NATS cluster" : "MQTT broker";
  const broker = $("broker");
  broker.textContent = gateway.broker.connected ? "connected" : "disconnected";
  broker.dataset.state = gateway.broker.connected ? "running" : "reconnecting";
  $("running").textContent = gateway.readersRunning + " of " + gateway.readers;
  $("queue").textContent = plural(gateway.queue.messages, "message") +
    (gateway.queue.failing ? " (failing: " + (gateway.queue.error || "") + ")" : "");
  $("published").textContent = gateway.events.published.toLocaleString() + " events";
  const dropped = gateway.events.dropped;
  $("dropped").textContent = (dropped.queueFull + dropped.queueError + dropped.refused).toLocaleString();
}

function plural(count, noun) {
  return count.toLocaleString() + " " + noun + (count === 1 ? "" : "s");
}

// ---- The fleet.

// Problems first: readers down, then those still connecting, then those whose last call
// failed, then the rest; by name within each.
const stateOrder = ["reconnecting", "connecting", "erroring", "idle", "stopped", "running"];

function shownState(reader) {
  return reader.state === "running" && reader.lastError ? "erroring" : reader.state;
}

function problemRank(reader) {
  const rank = ["reconnecting", "connecting", "erroring"].indexOf(shownState(reader));
  return rank < 0 ? 3 : rank;
}

function renderSummary(names) {
  const counts = new Map();
  for (const name of names) {
    const shown = shownState(state.readers.get(name));
    counts.set(shown, (counts.get(shown) || 0) + 1);
  }
  const list = $("state-counts");
  const known = [...stateOrder, ...[...counts.keys()].filter((s) => !stateOrder.includes(s))];
  list.replaceChildren(...known.filter((s) => counts.has(s)).map((shown) => {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "count";
    button.dataset.state = shown;
    button.title = "Show only the readers " + shown;
    const badge = document.createElement("span");
    badge.className = "state";
    badge.dataset.state = shown;
    badge.textContent = shown;
    const number = document.createElement("strong");
    number.textContent = counts.get(shown);
    button.append(number, " ", badge);
    button.addEventListener("click", () => {
      $("fleet-filter").value = shown;
      renderFleet(false);
    });
    item.appendChild(button);
    return item;
  }));
  // The grid: every reader a square in name order, coloured by state; a click opens it.
  const grid = $("fleet-grid");
  const sorted = [...names].sort();
  for (const name of sorted) {
    let cell = state.cells.get(name);
    if (!cell) {
      cell = document.createElement("a");
      cell.className = "cell";
      cell.setAttribute("role", "listitem");
      cell.href = "#/reader/" + encodeURIComponent(name);
      state.cells.set(name, cell);
    }
    const reader = state.readers.get(name);
    const shown = shownState(reader);
    if (cell.dataset.state !== shown) cell.dataset.state = shown;
    const label = name + ": " + shown + (reader.lastError ? " (" + reader.lastError + ")" : "");
    if (cell.title !== label) {
      cell.title = label;
      cell.setAttribute("aria-label", label);
    }
  }
  for (const name of [...state.cells.keys()])
    if (!state.readers.has(name)) state.cells.delete(name);
  if (sorted.some((name, i) => grid.children[i] !== state.cells.get(name)) ||
      grid.children.length !== sorted.length)
    grid.replaceChildren(...sorted.map((name) => state.cells.get(name)));
}

function sparkline(points) {
  const svg = document.createElementNS(svgNamespace, "svg");
  svg.setAttribute("class", "spark");
  svg.setAttribute("viewBox", "0 0 120 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("preserveAspectRatio", "none");
  const frame = document.createElementNS(svgNamespace, "rect");
  frame.setAttribute("width", "120");
  frame.setAttribute("height", "24");
  svg.appendChild(frame);
  svg.appendChild(document.createElementNS(svgNamespace, "polygon"));
  svg.appendChild(document.createElementNS(svgNamespace, "polyline"));
  drawSparkline(svg, points);
  return svg;
}

function drawSparkline(svg, points) {
  // Thirty points wide at first, widening to the last minutes as they come in.
  const slots = Math.max(30, points.length);
  // Headroom above the highest point, so that a steady rate reads as a level line.
  const top = Math.max(1, ...points) * 1.25;
  const step = 120 / (slots - 1);
  const offset = slots - points.length;
  const coordinates = points.map((value, i) =>
    ((offset + i) * step).toFixed(1) + "," + (22 - (value / top) * 20).toFixed(1));
  svg.lastChild.setAttribute("points", coordinates.join(" "));
  const area = coordinates.length < 2 ? "" : coordinates.join(" ") + " " +
    "120.0" + ",24 " + (offset * step).toFixed(1) + ",24";
  svg.children[1].setAttribute("points", area);
}

function readerRow(name) {
  const row = document.createElement("tr");
  row.dataset.reader = name;
  const link = document.createElement("a");
  link.href = "#/reader/" + encodeURIComponent(name);
  link.textContent = name;
  const cells = [link, document.createElement("span"), document.createElement("span"),
    document.createElement("span"), document.createElement("span")];
  cells[1].className = "state";
  cells[2].className = "rate";
  const labels = ["Reader", "State", "Read rate", "Tags present", "Last error"];
  cells.forEach((content, i) => {
    const cell = document.createElement(i === 0 ? "th" : "td");
    if (i === 0) cell.scope = "row";
    cell.dataset.label = labels[i];
    cell.appendChild(content);
    if (i === 2) cell.appendChild(sparkline([]));
    row.appendChild(cell);
  });
  return row;
}

function renderFleet(rebuild) {
  const body = document.querySelector("#fleet-table tbody");
  if (rebuild) {
    body.replaceChildren();
    state.rows.clear();
  }
  const filter = $("fleet-filter").value.trim().toLowerCase();
  for (const [name, reader] of state.readers) {
    let row = state.rows.get(name);
    if (!row) {
      row = readerRow(name);
      state.rows.set(name, row);
      body.appendChild(row);
    }
    const [, stateCell, rateCell, presentCell, errorCell] = row.children;
    const badge = stateCell.firstChild;
    if (badge.textContent !== reader.state) {
      badge.textContent = reader.state;
      badge.dataset.state = reader.state;
    }
    row.dataset.rank = problemRank(reader);
    rateCell.firstChild.textContent = Math.round(reader.readRate) + " /s";
    drawSparkline(rateCell.lastChild, state.history.get(name) || []);
    presentCell.firstChild.textContent = reader.tagsPresent;
    errorCell.firstChild.textContent = reader.lastError || "";
    const text = (name + " " + reader.state + " " + shownState(reader) + " " +
      (reader.lastError || "")).toLowerCase();
    row.hidden = filter !== "" && !text.includes(filter);
  }
  for (const [name, row] of state.rows) {
    if (!state.readers.has(name)) {
      row.remove();
      state.rows.delete(name);
    }
  }
  // The table in problem order: rows move only when the order changed.
  const ordered = [...state.rows.keys()].sort((a, b) =>
    problemRank(state.readers.get(a)) - problemRank(state.readers.get(b)) ||
    (a < b ? -1 : a > b ? 1 : 0));
  const current = [...body.children].map((row) => row.dataset.reader);
  if (ordered.some((name, i) => current[i] !== name))
    body.replaceChildren(...ordered.map((name) => state.rows.get(name)));
  renderSummary([...state.readers.keys()]);
}

// ---- One reader.

const linkNames = {
  framesSent: "Frames sent", bytesSent: "Bytes sent", framesReceived: "Frames received",
  bytesReceived: "Bytes received", framesDroppedCrc: "Frames with a bad CRC",
  noiseBytes: "Noise bytes", receivesTimedOut: "Receives timed out",
};
const counterNames = {
  rounds: "Rounds", reads: "Reads", events: "Events", roundErrors: "Round errors",
  connects: "Connects", reconnects: "Reconnects", openFailures: "Failed opens",
  commands: "Commands",
};

function renderReader() {
  if (!state.reader) return;
  const reader = state.readers.get(state.reader);
  const badge = $("reader-state");
  if (!reader) {
    badge.textContent = "not in this gateway";
    badge.dataset.state = "stopped";
    return;
  }
  badge.textContent = reader.state;
  badge.dataset.state = reader.state;
  $("reader-error").textContent = reader.lastError || "";
  const figures = [];
  for (const [key, label] of Object.entries(counterNames)) figures.push([label, reader[key]]);
  figures.push(["Read rate", Math.round(reader.readRate) + " /s"]);
  for (const [key, label] of Object.entries(linkNames)) figures.push([label, reader.link[key]]);
  const list = $("link");
  if (list.children.length !== figures.length) {
    list.replaceChildren(...figures.map(() => {
      const entry = document.createElement("div");
      entry.append(document.createElement("dt"), document.createElement("dd"));
      return entry;
    }));
  }
  figures.forEach(([label, value], i) => {
    const [term, description] = list.children[i].children;
    term.textContent = label;
    description.textContent = typeof value === "number" ? value.toLocaleString() : value;
  });
}

function compareTags(a, b) {
  const key = state.sort.key;
  const x = a[key] === undefined ? "" : a[key];
  const y = b[key] === undefined ? "" : b[key];
  const order = x < y ? -1 : x > y ? 1 : 0;
  return state.sort.descending ? -order : order;
}

// A tag's GS1 identity: its pure-identity URI, or a '+' EPC's Digital Link.
function identityText(tag) {
  return tag.uri || tag.digitalLink || "";
}

function renderTags() {
  const filter = $("tag-filter").value.trim().toLowerCase();
  const shown = state.tags
    .filter((tag) => !filter || tag.epc.toLowerCase().includes(filter) ||
      identityText(tag).toLowerCase().includes(filter))
    .sort(compareTags);
  $("tag-count").textContent = "(" + shown.length + " of " + state.tags.length + ")";
  const body = document.querySelector("#tag-table tbody");
  const rows = shown.map((tag) => {
    const row = document.createElement("tr");
    row.dataset.epc = tag.epc;
    if (state.arrived && state.arrived.has(tag.key)) row.className = "arrived";
    const values = [tag.epc, identityText(tag), tag.antenna, tag.rssi, tag.readCount,
      tag.firstSeen.slice(11, 23), tag.lastSeen.slice(11, 23)];
    const labels = ["EPC", "Identity", "Antenna", "RSSI", "Reads", "First seen", "Last seen"];
    values.forEach((value, i) => {
      const cell = document.createElement("td");
      cell.dataset.label = labels[i];
      cell.textContent = value;
      if (i === 0) cell.className = "epc";
      if (i === 1 && tag.scheme) cell.title = tag.scheme;
      row.appendChild(cell);
    });
    return row;
  });
  body.replaceChildren(...rows);
}

function sortBy(key) {
  state.sort = { key, descending: state.sort.key === key ? !state.sort.descending : false };
  for (const button of document.querySelectorAll("#tag-table th button")) {
    button.parentElement.setAttribute("aria-sort", button.dataset.sort !== key ? "none"
      : state.sort.descending ? "descending" : "ascending");
  }
  renderTags();
}

// ---- Actions: each that changes a reader or a tag asks first.

function confirmAction(text) {
  const dialog = $("confirm");
  $("confirm-text").textContent = text;
  dialog.returnValue = "";
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), { once: true });
  });
}

function showAnswer(text, failed) {
  const answer = $("answer");
  answer.textContent = text;
  answer.className = failed ? "error" : "";
}

async function act(method, leaf, body, question) {
  if (question && !(await confirmAction(question))) return null;
  const path = "/api/v1/readers/" + encodeURIComponent(state.reader) + "/" + leaf;
  try {
    const answer = await api(method, path, body);
    showAnswer(answer.command + ": " + answer.resultText, false);
    return answer;
  } catch (error) {
    if (!(error instanceof Unauthorized)) showAnswer(error.message, true);
    return null;
  }
}

function memoryArguments(withData) {
  const args = {
    epc: $("memory-epc").value.trim(),
    bank: $("memory-bank").value,
    wordPtr: Number($("memory-pointer").value),
  };
  const password = $("memory-password").value.trim();
  if (password) args.password = password;
  if (withData) args.data = $("memory-data").value.trim();
  else args.wordCount = Number($("memory-count").value);
  return args;
}

function wireActions() {
  $("inventory-start").addEventListener("click", () =>
    act("POST", "inventory/start", undefined, "Start the inventory of " + state.reader + "?"));
  $("inventory-stop").addEventListener("click", () =>
    act("POST", "inventory/stop", undefined, "Stop the inventory of " + state.reader + "?"));
  // Power and scan time: read, or set after a confirmation.
  const settings = [
    { input: "power", read: "power-get", form: "power-form", leaf: "power", key: "power",
      says: (value) => "Set the power of " + state.reader + " to " + value + "?" },
    { input: "scan-time", read: "scan-get", form: "scan-form", leaf: "scan-time", key: "scanTime",
      says: (value) => "Set the scan time of " + state.reader + " to " + value + " x 100 ms?" },
  ];
  for (const setting of settings) {
    $(setting.read).addEventListener("click", async () => {
      const answer = await act("GET", setting.leaf);
      if (answer) $(setting.input).value = answer[setting.key];
    });
    $(setting.form).addEventListener("submit", (event) => {
      event.preventDefault();
      const value = Number($(setting.input).value);
      act("PUT", setting.leaf, { [setting.key]: value }, setting.says(value));
    });
  }
  $("memory-read").addEventListener("click", async () => {
    if (!$("memory-form").reportValidity()) return;
    const answer = await act("POST", "memory/read", memoryArguments(false));
    if (answer) showAnswer("read: " + answer.data, false);
  });
  $("memory-write").addEventListener("click", async () => {
    if (!$("memory-form").reportValidity() || !$("memory-data").value.trim()) return;
    const args = memoryArguments(true);
    await act("POST", "memory/write", args,
      "Write " + args.data + " into the " + args.bank + " bank of tag " + args.epc + "?");
  });
  $("reload").addEventListener("click", async () => {
    if (!(await confirmAction("Reread the gateway's configuration file?"))) return;
    const shown = $("fleet-answer");
    try {
      const answer = await api("POST", "/api/v1/reload");
      shown.className = "";
      shown.textContent = "Reloaded: " + answer.added.length + " added, " +
        answer.removed.length + " removed, " + answer.restarted.length + " restarted" +
        (answer.restartNeeded.length ? "; a restart applies " + answer.restartNeeded.join(", ") : "");
    } catch (error) {
      if (error instanceof Unauthorized) return;
      shown.className = "error";
      shown.textContent = "Reload refused: " + error.message +
        (error.answer && error.answer.errors ? ": " + error.answer.errors.join("; ") : "");
    }
  });
  for (const button of document.querySelectorAll("#tag-table th button")) {
    button.addEventListener("click", () => sortBy(button.dataset.sort));
  }
  $("tag-filter").addEventListener("input", renderTags);
  $("fleet-filter").addEventListener("input", () => renderFleet(false));
  // A tag's row fills the memory form.
  document.querySelector("#tag-table tbody").addEventListener("click", (event) => {
    const row = event.target.closest("tr");
    if (row) $("memory-epc").value = row.dataset.epc;
  });
}

// ---- Views.

function route() {
  const match = /^#\/reader\/(.+)$/.exec(location.hash);
  const reader = match ? decodeURIComponent(match[1]) : "";
  if (!$("login").hidden) return;
  const changed = reader !== state.reader || !state.feed;
  state.reader = reader;
  $("fleet").hidden = !!reader;
  $("reader").hidden = !reader;
  if (reader) {
    $("reader-name").textContent = reader;
    state.tags = [];
    renderTags();
    renderReader();
    $("answer").textContent = "";
  }
  if (changed) runFeed();
}

function start() {
  wireActions();
  $("login-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    sessionStorage.setItem(tokenKey, $("token").value.trim());
    $("token").value = "";
    try {
      await api("GET", "/api/v1/gateway");
    } catch (error) {
      return;
    }
    $("login").hidden = true;
    route();
  });
  window.addEventListener("hashchange", route);
  // Whether a token is needed: the gateway says so by refusing.
  api("GET", "/api/v1/gateway").then((gateway) => {
    showGateway(gateway);
    route();
  }).catch((error) => {
    if (!(error instanceof Unauthorized)) route();
  });
}

document.addEventListener("DOMContentLoaded", start);
