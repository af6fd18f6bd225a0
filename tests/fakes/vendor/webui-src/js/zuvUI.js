// Web UI of the test archive. The engine reads the archive's version from the
// line below; keep it the first occurrence of that text in this file.
var version=1.2;

// The page shows the state of the engine that serves it, read once a second
// from the status API (/api/v1/getstatus), which needs no attachment: looking
// at the page takes nothing from the UI that drives the engine.
//
// "Attach" makes the page the engine's UI through the long-poll bridge: the
// attach answers a session id, /connector/poll hands over the engine's event
// lines, /connector/command takes UI commands (fields joined by TAB). The
// engine has one UI at a time, so attaching sets the one before aside, and
// another UI that attaches later ends this page's session; "Detach" leaves
// the engine free again.
//
// Only same-origin requests to the engine that served the page.

var zuv = {
  session: "",     // session id while attached, "" otherwise
  generation: 0,   // raised on every attach and detach; answers to older requests are ignored
  maxRows: 300     // event rows kept in the list
};

function zuvEl(id) { return document.getElementById(id); }

function zuvText(id, text) {
  var el = zuvEl(id);
  if (el && el.textContent !== text) el.textContent = text;
}

// One request to the engine; resolves to {status, text}, status 0 when no
// answer came.
function zuvRequest(method, path, body) {
  var options = { method: method, cache: "no-store", credentials: "same-origin" };
  if (body !== null) {
    options.headers = { "Content-Type": "application/x-www-form-urlencoded" };
    options.body = body;
  }
  return fetch(path, options).then(function (r) {
    return r.text().then(function (text) { return { status: r.status, text: text }; });
  }, function () {
    return { status: 0, text: "" };
  });
}

function zuvClock() {
  return new Date().toTimeString().slice(0, 8);
}

// "1A5A0A000101" -> "1A:5A:0A:00:01:01".
function zuvMac(hex) {
  return /^[0-9A-Fa-f]{12}$/.test(hex) ? hex.match(/../g).join(":").toUpperCase() : hex;
}

// ---- the engine's state, without attaching ----------------------------------

// The status summary: "OK", then one "label:value" line each.
function zuvParseStatus(text) {
  var lines = text.replace(/^\uFEFF/, "").split("\n");
  if (lines[0] !== "OK") return null;
  var values = {};
  for (var i = 1; i < lines.length; i++) {
    var colon = lines[i].indexOf(":");
    if (colon > 0) values[lines[i].slice(0, colon)] = lines[i].slice(colon + 1);
  }
  return values;
}

function zuvTag(id, text, kind) {
  var el = zuvEl(id);
  zuvText(id, text);
  el.className = "tag" + (kind ? " " + kind : "");
}

function zuvShowStatus(v) {
  var user = v.username || "";
  zuvText("user", user || "not logged in");
  zuvText("username", user || "not logged in");
  zuvEl("username").className = user ? "" : "empty";
  document.title = (user ? user + " \u2013 " : "") + "Zuv Engine";

  var connected = v.connectedToSyl === "true";
  zuvText("server", v.sylName || "\u2013");
  zuvTag("server-state", connected ? "connected" : "not connected", connected ? "ok" : "bad");
  zuvText("reachable", v.reachable === "true" ? "yes" : "not yet");
  zuvText("external", v.externalIP ? v.externalIP + ":" + v.externalPort : "not known yet");
  zuvText("adapter", v.ethernetAdapter || "none");
  zuvTag("adapter-note", v.adapterLocked === "true" ? "the only capture adapter" : "", "");
  zuvText("vector", v.vector || "\u2013");
  zuvText("version", v.engineVersion || "\u2013");

  var macs = (v.detectedConsoles || "").split(",").filter(function (m) { return m !== ""; });
  var list = zuvEl("consoles");
  if (list.getAttribute("data-macs") !== macs.join(",")) {
    list.setAttribute("data-macs", macs.join(","));
    list.textContent = "";
    macs.forEach(function (m) {
      var item = document.createElement("li");
      item.textContent = zuvMac(m);
      list.appendChild(item);
    });
    if (!macs.length) {
      var none = document.createElement("li");
      none.className = "empty";
      none.textContent = "none seen yet";
      list.appendChild(none);
    }
  }

  zuvEl("state").classList.remove("stale");
  zuvText("updated", "updated " + zuvClock() + ", every second");
  zuvLive("live", "ok");
}

function zuvLive(text, kind) {
  zuvText("live", text);
  zuvEl("live").className = "badge " + kind;
}

function zuvShowOffline(status) {
  zuvEl("state").classList.add("stale");
  zuvLive(status === 0 ? "engine not answering" : "status " + status, "bad");
  zuvText("updated", "no answer at " + zuvClock() + "; the values are the last ones read");
}

function zuvRefresh() {
  zuvRequest("GET", "/api/v1/getstatus", null).then(function (a) {
    var values = a.status === 200 ? zuvParseStatus(a.text) : null;
    if (values) zuvShowStatus(values);
    else zuvShowOffline(a.status);
    setTimeout(zuvRefresh, 1000);
  });
}

// ---- the engine's events, in words ------------------------------------------

// Each entry turns the fields of one event (its name without ZUV_CLIENT_
// and the closing empty field left out) into [kind, text], or null to leave
// the event out of the list.
var zuvEvents = {
  LOGGED_IN: function () { return ["state", "logged in"]; },
  NOT_LOGGED_IN: function () { return ["warn", "not logged in"]; },
  USER_DATA: function (f) { return ["state", "logged in as " + f[1]]; },
  CODEPAGE: function (f) { return ["state", "code page " + f[1]]; },
  SESSION_KEY: function () { return ["state", "session key received"]; },
  STATUS: function (f) { return f[1] ? ["state", f[1]] : null; },
  AUTHENTICATION_FAILED: function () { return ["warn", "login refused"]; },
  VECTOR: function (f) { return ["state", "in the vector " + f[1] + (f[2] ? " \u2013 " + f[2] : "")]; },
  VECTOR_DISALLOWED: function (f) { return ["warn", "vector " + f[1] + " refused" + (f[2] ? ": " + f[2] : "")]; },
  CONNECTED_ARENA: function () { return ["state", "mode: vector"]; },
  CONNECTED_MESSENGER: function () { return ["state", "mode: messenger"]; },
  ARENA_STATUS: function (f) { return ["state", "vector status " + f[1] + ", " + f[2]]; },
  CHATMODE: function (f) { return ["state", "chat room: " + f[1]]; },
  JOINS_CHAT: function (f) { return ["join", f[2] + " is in the chat room " + f[1]]; },
  LEAVES_CHAT: function (f) { return ["leave", f[2] + " left the chat room " + f[1]]; },
  JOINS_VECTOR: function (f) { return ["join", f[1] + " joined the vector"]; },
  LEAVES_VECTOR: function (f) { return ["leave", f[1] + " left the vector"]; },
  ARENA_PING: function (f) { return ["ping", f[1] + " answers in " + f[2] + " ms"]; },
  CONTACT_PING: function (f) { return ["ping", "contact " + f[1] + " answers in " + f[2] + " ms"]; },
  LOCAL_DEVICE: function (f) { return ["device", "console on this LAN: " + zuvMac(f[1])]; },
  REMOTE_DEVICE: function (f) { return ["device", "console at " + f[1] + "'s home: " + zuvMac(f[2])]; },
  REMOTE_ARENA_DEVICE: function (f) { return ["device", "console at " + f[1] + "'s home: " + zuvMac(f[2])]; },
  DHCP_FAILURE: function (f) { return ["warn", "no address for the console " + zuvMac(f[1])]; },
  ADD_CONTACT: function (f) { return ["state", "contact " + f[1]]; },
  REMOVE_CONTACT: function (f) { return ["state", "contact " + f[1] + " removed"]; },
  CONTACT_ONLINE: function (f) { return ["join", "contact " + f[1] + " is online"]; },
  CONTACT_OFFLINE: function (f) { return ["leave", "contact " + f[1] + " is offline"]; },
  ADMIN_PRIVILEGES: function (f) { return f[1] ? ["state", "admin privileges: " + f[1]] : null; },
  MODERATOR_PRIVILEGES: function (f) { return f[1] ? ["state", "moderator privileges: " + f[1]] : null; },
  RELOAD: function () { return ["warn", "the engine asks its UI to reload"]; }
};

// A row of the event list: its time, then a span for each [class, text].
// The list follows its newest row unless it was scrolled up.
function zuvRow(kind, line, parts) {
  var item = document.createElement("li");
  item.className = "ev " + kind;
  if (line !== null) {
    item.setAttribute("data-line", line);
    item.title = line;
  }
  var time = document.createElement("time");
  time.textContent = zuvClock();
  item.appendChild(time);
  parts.forEach(function (p) {
    var span = document.createElement("span");
    span.className = p[0];
    span.textContent = p[1];
    item.appendChild(span);
  });
  var list = zuvEl("events");
  var atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.appendChild(item);
  while (list.children.length > zuv.maxRows) list.removeChild(list.firstChild);
  if (atEnd) list.scrollTop = list.scrollHeight;
  return item;
}

// A line of the page itself (not an event of the engine).
function zuvNote(text) {
  zuvRow("local", null, [["what", text]]);
}

// A chat line: room, sender, text (the text may hold ';').
function zuvChatRow(line, room, user, text) {
  var parts = [["who", user], ["what", text]];
  if (room) parts.push(["room", room]);
  zuvRow("chat", line, parts);
}

// Pings come every second: the newest row of a peer's pings is updated
// instead of adding one row a second.
function zuvPingRow(line, peer, text) {
  var list = zuvEl("events");
  var last = list.lastElementChild;
  if (last && last.classList.contains("ping") && last.getAttribute("data-peer") === peer) {
    var count = Number(last.getAttribute("data-count")) + 1;
    last.setAttribute("data-count", String(count));
    last.setAttribute("data-line", line);
    last.title = line;
    last.querySelector("time").textContent = zuvClock();
    last.querySelector(".what").textContent = text;
    last.querySelector(".count").textContent = count + " pings";
    return;
  }
  var item = zuvRow("ping", line, [["what", text], ["count", ""]]);
  item.setAttribute("data-peer", peer);
  item.setAttribute("data-count", "1");
}

function zuvEvent(line) {
  var f = line.split(";");
  if (f.length > 1 && f[f.length - 1] === "") f.pop();
  var name = f[0].replace(/^ZUV_CLIENT_/, "");
  if (name === "DETACH") {
    zuvLost("the engine detached this page");
    return;
  }
  if (name === "CHAT" && f.length >= 4) {
    zuvChatRow(line, f[1], f[2], f.slice(3).join(";"));
    return;
  }
  if (name === "CHAT2" && f.length >= 4) {
    // Long texts come in pieces of whole lines, each ending with a line feed.
    zuvChatRow(line, f[1], f[2], f[3].replace(/\n$/, ""));
    return;
  }
  if ((name === "PM" || name === "ARENA_PM") && f.length >= 3) {
    zuvChatRow(line, "private", f[1], f.slice(2).join(";"));
    return;
  }
  var shown = zuvEvents[name] ? zuvEvents[name](f) : ["other", name + ": " + f.slice(1).join(" \u00b7 ")];
  if (!shown) return;
  if (shown[0] === "ping") {
    zuvPingRow(line, name + ";" + f[1], shown[1]);
    return;
  }
  zuvRow(shown[0], line, [["what", shown[1]]]);
}

// A poll answer: records, each an event line (URL-encoded) and 0x01.
function zuvDecode(record) {
  try {
    return decodeURIComponent(record);
  } catch (e) {
    return record;
  }
}

// ---- attaching, polling, commands -------------------------------------------

function zuvSetStatus(text, kind) {
  zuvText("status", text);
  zuvEl("status").className = "pill " + (kind || "");
}

function zuvShowAttached(attached) {
  zuvEl("attach").hidden = attached;
  zuvEl("detach").hidden = !attached;
  zuvEl("attach").disabled = false;
  zuvEl("detach").disabled = false;
  zuvEl("chat-text").disabled = !attached;
  zuvEl("chat-send").disabled = !attached;
  zuvEl("chat-text").placeholder = attached ? "Chat message (Enter sends it)" : "Attach to chat";
  zuvEl("bridge").classList.toggle("attached", attached);
  zuvText("session", attached ? zuv.session : "\u2013");
}

// The session ended without this page's doing.
function zuvLost(why) {
  if (!zuv.session) return;
  zuv.session = "";
  zuv.generation++;
  zuvShowAttached(false);
  zuvSetStatus(why, "bad");
  zuvNote(why);
}

function zuvAttach() {
  zuvEl("attach").disabled = true;
  zuvSetStatus("attaching", "wait");
  zuvRequest("POST", "/connector/attach", "").then(function (a) {
    if (a.status !== 200 || !/^[0-9]+$/.test(a.text)) {
      zuvShowAttached(false);
      zuvSetStatus("attach failed: " + a.status + " " + a.text, "bad");
      return;
    }
    zuv.session = a.text;
    zuv.generation++;
    zuvShowAttached(true);
    zuvSetStatus("attached", "ok");
    zuvNote("attached as session " + a.text + ": this page is the engine's UI now");
    // The engine replays its state (login, vector, peers, consoles) as events.
    zuvCommand(["ZUV_CLIENT_GETSTATE"]);
    zuvPoll(zuv.generation);
  });
}

function zuvPoll(generation) {
  zuvRequest("GET", "/connector/poll?sessionid=" + encodeURIComponent(zuv.session), null).then(function (a) {
    if (generation !== zuv.generation) return;
    if (a.status === 200) {
      var records = a.text.split("\x01");
      for (var i = 0; i < records.length && generation === zuv.generation; i++) {
        if (records[i] !== "") zuvEvent(zuvDecode(records[i]));
      }
      if (generation === zuv.generation) zuvPoll(generation);
    } else if (a.status === 0) {
      // No answer at all (the connection broke): ask again shortly.
      setTimeout(function () { if (generation === zuv.generation) zuvPoll(generation); }, 2000);
    } else if (a.status === 404) {
      zuvLost("another UI took the engine over (poll answered 404)");
    } else {
      zuvLost("the engine ended this page's session (poll answered " + a.status + ")");
    }
  });
}

// One UI command: its fields joined by TAB. Resolves to the answer.
function zuvCommand(fields) {
  var generation = zuv.generation;
  var form = "command=" + encodeURIComponent(fields.join("\t")) + "&sessionid=" + encodeURIComponent(zuv.session);
  return zuvRequest("POST", "/connector/command", form).then(function (a) {
    if (generation === zuv.generation) {
      if (a.status === 500) zuvLost("the engine ended this page's session (command answered 500)");
      else if (a.status !== 200) zuvNote("command not taken: " + a.status + " " + a.text);
    }
    return a;
  });
}

function zuvDetach() {
  if (!zuv.session) return;
  zuvEl("detach").disabled = true;
  // The detach route takes no session id: it would detach whichever UI is
  // attached. The command route checks the session, so a command that does
  // nothing (the UI's capabilities) first makes sure the engine is still
  // this page's.
  zuvCommand(["ZUV_CLIENT_CAPS", ""]).then(function (a) {
    if (a.status !== 200 || !zuv.session) return;
    zuv.session = "";
    zuv.generation++;
    zuvRequest("POST", "/connector/detach", "").then(function (d) {
      zuvShowAttached(false);
      if (d.status === 200) {
        zuvSetStatus("detached", "");
        zuvNote("detached: the engine is free for another UI");
      } else {
        zuvSetStatus("detach answered " + d.status + " " + d.text, "bad");
      }
    });
  });
}

function zuvSendChat(event) {
  event.preventDefault();
  var input = zuvEl("chat-text");
  var text = input.value.replace(/^\s+|\s+$/g, "");
  if (!text || !zuv.session) return;
  zuvCommand(["ZUV_CLIENT_CHAT", text]).then(function (a) {
    if (a.status === 200 && input.value.replace(/^\s+|\s+$/g, "") === text) input.value = "";
  });
}

function zuvStart() {
  zuvText("where", location.host);
  zuvEl("attach").addEventListener("click", zuvAttach);
  zuvEl("detach").addEventListener("click", zuvDetach);
  zuvEl("chat").addEventListener("submit", zuvSendChat);
  zuvShowAttached(false);
  zuvRefresh();
}

document.addEventListener("DOMContentLoaded", zuvStart);
