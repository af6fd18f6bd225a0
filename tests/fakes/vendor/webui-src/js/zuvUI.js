// Web UI of the test archive. The engine reads the archive's version from the
// line below; keep it the first occurrence of that text in this file.
var version=1.2;

// The page shows the state of the engine that serves it, read once a second
// from the status API (/api/v1/getstatus), which needs no attachment: looking
// at the page takes nothing from the UI that drives the engine. When no
// status answer has come for zuv.answerLimit milliseconds (a status request
// goes out each second), the page says that the engine does not answer, and
// shows nothing of its state as current; a request that has no answer
// within 3 s is given up.
//
// "Attach" makes the page the engine's UI through the long-poll bridge: the
// attach answers a session id, /connector/poll hands over the engine's event
// lines, /connector/command takes UI commands (fields joined by TAB). The
// engine has one UI at a time, so attaching sets the one before aside, and
// another UI that attaches later ends this page's session; "Detach", or
// closing or reloading the page, leaves the engine free again.
//
// Only same-origin requests to the engine that served the page.

var zuv = {
  session: "",          // session id while attached, "" otherwise
  generation: 0,        // raised on every attach and detach; answers to older requests are ignored
  maxRows: 300,         // event rows kept in the list
  answerLimit: 2500,    // ms without a status answer after which the engine counts as not answering
  statusTimeout: 3000,  // ms a status request may take
  lastAnswer: 0,        // when the last status answer came (performance.now())
  lastAnswerTime: 0,    // the same moment by the clock (ms since the epoch), for people
  answering: true,      // false while the engine does not answer
  attachedPill: ["not attached", ""]  // what the attachment pill says while the engine answers
};

function zuvEl(id) { return document.getElementById(id); }

function zuvText(id, text) {
  var el = zuvEl(id);
  if (el && el.textContent !== text) el.textContent = text;
}

function zuvNow() { return performance.now(); }

// One request to the engine; resolves to {status, text}, status 0 when no
// answer came (within `timeout` ms, when given). `keepalive` lets the request
// outlive the page.
function zuvRequest(method, path, body, timeout, keepalive) {
  var options = { method: method, cache: "no-store", credentials: "same-origin" };
  if (body !== null) {
    options.headers = { "Content-Type": "application/x-www-form-urlencoded" };
    options.body = body;
  }
  if (keepalive) options.keepalive = true;
  var timer = null;
  if (timeout) {
    var abort = new AbortController();
    options.signal = abort.signal;
    timer = setTimeout(function () { abort.abort(); }, timeout);
  }
  return fetch(path, options).then(function (r) {
    return r.text().then(function (text) { return { status: r.status, text: text }; });
  }).then(function (answer) {
    clearTimeout(timer);
    return answer;
  }, function () {
    clearTimeout(timer);
    return { status: 0, text: "" };
  });
}

// "HH:MM:SS" of `when` (ms since the epoch; now when left out), local time.
function zuvClock(when) {
  return new Date(when === undefined ? Date.now() : when).toTimeString().slice(0, 8);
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
  var vector = zuvVector(v.vector);
  zuvText("vector", vector[0]);
  zuvEl("vector").className = vector[1];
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

// What the page shows of the status's vector: [text, class]. Outside a
// vector the engine reports its messenger mode as the vector "Messenger"
// (so a vector of that name looks the same from here).
function zuvVector(value) {
  if (!value) return ["\u2013", ""];
  if (value === "Messenger") return ["not in a vector", "empty"];
  return [value, ""];
}

// The badge; its data-since holds when it last changed its kind (ms since
// the epoch).
function zuvLive(text, kind) {
  var badge = zuvEl("live");
  zuvText("live", text);
  if (badge.className !== "badge " + kind) badge.setAttribute("data-since", String(Date.now()));
  badge.className = "badge " + kind;
}

// The engine answered, but not with its status (an update in progress, a
// password the browser was not given).
function zuvShowRefused(status) {
  zuvEl("state").classList.add("stale");
  zuvLive("status " + status, "bad");
  zuvText("updated", "the engine answered " + status + " at " + zuvClock() + "; the values are the last ones read");
}

// Whether the engine answers: while it does not, nothing the page shows of
// its state is current, so the badge says so, the pills that show the
// engine's state stop saying "connected" and "attached", and the chat box
// takes nothing.
function zuvSetAnswering(answering) {
  if (zuv.answering === answering) return;
  zuv.answering = answering;
  if (answering) {
    zuvEl("live").title = "";
  } else {
    zuvEl("state").classList.add("stale");
    zuvLive("engine not answering", "bad");
    zuvTag("server-state", "unknown", "");
    var since = "no answer since " + zuvClock(zuv.lastAnswerTime);
    zuvEl("live").title = since;
    zuvText("updated", since + "; the values are the last ones read");
  }
  zuvShowPill();
  zuvShowChatBox();
}

// Ten times a second: has the engine answered lately? A status request goes
// out a second after the one before was answered, so an engine that stops
// is noticed at most zuv.answerLimit ms (and a tenth of a second) after its
// last answer, and a status request that finds no answer within 3 s has
// always turned the badge.
function zuvWatchAnswers() {
  if (zuvNow() - zuv.lastAnswer > zuv.answerLimit) zuvSetAnswering(false);
}

function zuvRefresh() {
  zuvRequest("GET", "/api/v1/getstatus", null, zuv.statusTimeout).then(function (a) {
    if (a.status !== 0) {
      zuv.lastAnswer = zuvNow();
      zuv.lastAnswerTime = Date.now();
      zuvSetAnswering(true);
      var values = a.status === 200 ? zuvParseStatus(a.text) : null;
      if (values) zuvShowStatus(values);
      else zuvShowRefused(a.status);
    }
    setTimeout(zuvRefresh, 1000);
  });
}

// ---- the engine's events, in words ------------------------------------------

// "[ID_STATUS_ONLINE] online" -> "online": the test texts of the engine carry
// their identifier in front.
function zuvPlain(text) {
  return (text || "").replace(/^\[[A-Z0-9_]+\]\s*/, "");
}

// Each entry turns the fields of one event (its name without ZUV_CLIENT_
// and the closing empty field left out) into [kind, text], or null to leave
// the event out of the list (what tells a player nothing).
var zuvEvents = {
  LOGGED_IN: function () { return ["state", "logged in"]; },
  NOT_LOGGED_IN: function () { return ["warn", "not logged in"]; },
  USER_DATA: function (f) { return ["state", "logged in as " + f[1]]; },
  CODEPAGE: function () { return null; },
  SESSION_KEY: function () { return null; },
  STATUS: function (f) { return zuvPlain(f[1]) ? ["state", zuvPlain(f[1])] : null; },
  AUTHENTICATION_FAILED: function () { return ["warn", "login refused: the user name or the password is wrong"]; },
  VECTOR: function (f) {
    return ["state", "in the vector " + f[1] + (zuvPlain(f[2]) ? " \u2013 " + zuvPlain(f[2]) : "")];
  },
  VECTOR_DISALLOWED: function (f) {
    return ["warn", "could not enter the vector " + f[1] + (zuvPlain(f[2]) ? ": " + zuvPlain(f[2]) : "")];
  },
  CONNECTED_ARENA: function () { return ["state", "the consoles here play with the vector's players"]; },
  CONNECTED_MESSENGER: function () { return ["state", "in no vector: the consoles here play with online contacts"]; },
  ARENA_STATUS: function (f) { return f[1] === "2" ? ["state", "this vector is your own"] : null; },
  CHATMODE: function (f) { return ["state", "in the chat room " + f[1]]; },
  JOINS_CHAT: function (f) { return ["join", f[2] + " is in the chat room " + f[1]]; },
  LEAVES_CHAT: function (f) { return ["leave", f[2] + " left the chat room " + f[1]]; },
  JOINS_VECTOR: function (f) { return ["join", f[1] + " joined the vector"]; },
  LEAVES_VECTOR: function (f) { return ["leave", f[1] + " left the vector"]; },
  ARENA_PING: function (f) { return ["ping", f[1] + "'s engine answers in " + f[2] + " ms"]; },
  CONTACT_PING: function (f) { return ["ping", "contact " + f[1] + "'s engine answers in " + f[2] + " ms"]; },
  LOCAL_DEVICE: function (f) { return ["device", "console on this LAN: " + zuvMac(f[1])]; },
  REMOTE_DEVICE: function (f) { return ["device", "console at " + f[1] + "'s home: " + zuvMac(f[2])]; },
  REMOTE_ARENA_DEVICE: function (f) { return ["device", "console at " + f[1] + "'s home: " + zuvMac(f[2])]; },
  DHCP_FAILURE: function (f) { return ["warn", "no address for the console " + zuvMac(f[1])]; },
  ADD_CONTACT: function (f) { return ["state", f[1] + " is on your contact list"]; },
  REMOVE_CONTACT: function (f) { return ["state", f[1] + " left your contact list"]; },
  CONTACT_ONLINE: function (f) { return ["join", "contact " + f[1] + " is online"]; },
  CONTACT_OFFLINE: function (f) { return ["leave", "contact " + f[1] + " is offline"]; },
  ADMIN_PRIVILEGES: function (f) { return f[1] ? ["state", "admin rights: " + f[1]] : null; },
  MODERATOR_PRIVILEGES: function (f) { return f[1] ? ["state", "moderator rights: " + f[1]] : null; },
  RELOAD: function () { return ["warn", "the engine asks this page to reload"]; }
};

// Fields that hold secrets, by event: never shown, not even in a row's
// tooltip or data.
var zuvSecretFields = { SESSION_KEY: [1], NOT_LOGGED_IN: [2] };

// The event line as the page keeps it: secrets replaced.
function zuvRedact(line) {
  var f = line.split(";");
  var secret = zuvSecretFields[f[0].replace(/^ZUV_CLIENT_/, "")] || [];
  secret.forEach(function (i) { if (f[i]) f[i] = "(hidden)"; });
  return f.join(";");
}

// What the page makes of one event line: null (not listed), or
// {kind, line, ...}: "detach"; "chat" with user, text, room; "ping" with
// peer and text; any other row kind with text. `line` is the line kept in
// the row's data, secrets hidden.
function zuvDescribe(line) {
  var f = line.split(";");
  if (f.length > 1 && f[f.length - 1] === "") f.pop();
  var name = f[0].replace(/^ZUV_CLIENT_/, "");
  var kept = zuvRedact(line);
  if (name === "DETACH") return { kind: "detach", line: kept };
  if (name === "CHAT" && f.length >= 4) {
    return { kind: "chat", line: kept, room: f[1], user: f[2], text: f.slice(3).join(";") };
  }
  if (name === "CHAT2" && f.length >= 4) {
    // Long texts come in pieces of whole lines, each ending with a line feed.
    return { kind: "chat", line: kept, room: f[1], user: f[2], text: f[3].replace(/\n$/, "") };
  }
  if ((name === "PM" || name === "ARENA_PM") && f.length >= 3) {
    return { kind: "chat", line: kept, room: "private", user: f[1], text: f.slice(2).join(";") };
  }
  var shown = zuvEvents[name] ? zuvEvents[name](f) : ["other", name + ": " + f.slice(1).join(" \u00b7 ")];
  if (!shown) return null;
  var event = { kind: shown[0], line: kept, text: shown[1] };
  if (shown[0] === "ping") event.peer = name + ";" + f[1];
  return event;
}

// A row of the event list: its time, then a span for each [class, text].
// `raw` is kept in the row's data: the event line (data-line, also the
// tooltip) or, for a note of the page itself, what it is about (data-raw).
// The list follows its newest row unless it was scrolled up.
function zuvRow(kind, line, parts, raw) {
  var item = document.createElement("li");
  item.className = "ev " + kind;
  if (line !== null) {
    item.setAttribute("data-line", line);
    item.title = line;
  }
  if (raw) item.setAttribute("data-raw", raw);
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
function zuvNote(text, raw) {
  zuvRow("local", null, [["what", text]], raw);
}

// A chat line: room, sender, text (the text may hold ';').
function zuvChatRow(line, room, user, text) {
  var parts = [["who", user], ["what", text]];
  if (room) parts.push(["room", room]);
  zuvRow("chat", line, parts);
}

// Sets a text in place (the same text node), so a screen reader that
// follows the list's additions is not told of it again.
function zuvSetText(el, text) {
  if (el.firstChild && el.firstChild.nodeType === 3) el.firstChild.nodeValue = text;
  else el.textContent = text;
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
    zuvSetText(last.querySelector("time"), zuvClock());
    zuvSetText(last.querySelector(".what"), text);
    zuvSetText(last.querySelector(".count"), count + " pings");
    return;
  }
  var item = zuvRow("ping", line, [["what", text], ["count", "1 ping"]]);
  item.setAttribute("data-peer", peer);
  item.setAttribute("data-count", "1");
}

function zuvEvent(line) {
  var e = zuvDescribe(line);
  if (!e) return;
  if (e.kind === "detach") {
    zuvLost(zuvEnded, line);
  } else if (e.kind === "chat") {
    zuvChatRow(e.line, e.room, e.user, e.text);
  } else if (e.kind === "ping") {
    zuvPingRow(e.line, e.peer, e.text);
  } else {
    zuvRow(e.kind, e.line, [["what", e.text]]);
  }
}

// A poll answer: records, each an event line (URL-encoded) followed by 0x01.
function zuvRecords(body) {
  return body.split("\x01").filter(function (r) { return r !== ""; }).map(zuvDecode);
}

function zuvDecode(record) {
  try {
    return decodeURIComponent(record);
  } catch (e) {
    return record;
  }
}

// ---- attaching, polling, commands -------------------------------------------

// The attachment pill shows what the page last learnt, unless the engine
// does not answer now.
function zuvSetStatus(text, kind) {
  zuv.attachedPill = [text, kind || ""];
  zuvShowPill();
}

function zuvShowPill() {
  var shown = zuv.answering || !zuv.session ? zuv.attachedPill : ["engine not answering", "wait"];
  zuvText("status", shown[0]);
  zuvEl("status").className = "pill " + shown[1];
}

function zuvShowChatBox() {
  var open = !!zuv.session && zuv.answering;
  zuvEl("chat-text").disabled = !open;
  zuvEl("chat-send").disabled = !open;
  zuvEl("chat-text").placeholder = !zuv.session ? "Attach to chat"
    : zuv.answering ? "Chat message (Enter sends it)" : "The engine is not answering";
}

// `focus`: the change was asked for on this page, so the focus goes to the
// button now shown (the one clicked is hidden).
function zuvShowAttached(attached, focus) {
  var shown = zuvEl(attached ? "detach" : "attach");
  var hidden = zuvEl(attached ? "attach" : "detach");
  var hadFocus = document.activeElement === hidden;
  hidden.hidden = true;
  shown.hidden = false;
  zuvEl("attach").disabled = false;
  zuvEl("detach").disabled = false;
  zuvEl("explain-watch").hidden = attached;
  zuvEl("explain-attached").hidden = !attached;
  zuvEl("bridge").classList.toggle("attached", attached);
  zuvText("session", attached ? zuv.session : "\u2013");
  zuvShowChatBox();
  if (focus || hadFocus) shown.focus();
}

// Why a session ended without this page's doing: the pill, the note.
var zuvEnded = ["session ended", "The engine ended this page's session; Attach takes the engine again."];
var zuvTakenOver = ["another UI holds the engine", "Another UI holds the engine now (a UI program or another " +
                    "page took it over). Attach takes it back."];

// The session ended without this page's doing; `raw`: what showed it.
function zuvLost(why, raw) {
  if (!zuv.session) return;
  var focused = document.activeElement === zuvEl("detach");
  zuv.session = "";
  zuv.generation++;
  zuvShowAttached(false, focused);
  zuvSetStatus(why[0], "bad");
  zuvNote(why[1], raw);
}

function zuvAttach() {
  zuvEl("attach").disabled = true;
  zuvSetStatus("attaching", "wait");
  zuvRequest("POST", "/connector/attach", "").then(function (a) {
    if (a.status !== 200 || !/^[0-9]+$/.test(a.text)) {
      zuvShowAttached(false, true);
      zuvSetStatus("attach failed", "bad");
      zuvNote(a.status ? "The engine refused to attach this page." : "The engine did not answer the attach.",
              "attach answered " + a.status + " " + a.text);
      return;
    }
    zuv.session = a.text;
    zuv.generation++;
    zuvShowAttached(true, true);
    zuvSetStatus("attached", "ok");
    zuvNote("Attached: this page is the engine's user interface now.", "session " + a.text);
    // The engine replays its state (login, vector, peers, consoles) as events.
    zuvCommand(["ZUV_CLIENT_GETSTATE"]);
    zuvPoll(zuv.generation);
  });
}

function zuvPoll(generation) {
  zuvRequest("GET", "/connector/poll?sessionid=" + encodeURIComponent(zuv.session), null).then(function (a) {
    if (generation !== zuv.generation) return;
    if (a.status === 200) {
      var lines = zuvRecords(a.text);
      for (var i = 0; i < lines.length && generation === zuv.generation; i++) zuvEvent(lines[i]);
      if (generation === zuv.generation) zuvPoll(generation);
    } else if (a.status === 0) {
      // No answer at all (the connection broke): ask again shortly.
      setTimeout(function () { if (generation === zuv.generation) zuvPoll(generation); }, 2000);
    } else if (a.status === 404) {
      zuvLost(zuvTakenOver, "poll answered 404");
    } else {
      zuvLost(zuvEnded, "poll answered " + a.status);
    }
  });
}

// One UI command: its fields joined by TAB. Resolves to the answer.
function zuvCommand(fields) {
  var generation = zuv.generation;
  var form = "command=" + encodeURIComponent(fields.join("\t")) + "&sessionid=" + encodeURIComponent(zuv.session);
  return zuvRequest("POST", "/connector/command", form).then(function (a) {
    if (generation === zuv.generation) {
      if (a.status === 500) {
        zuvLost(zuvEnded, "command answered 500");
      } else if (a.status !== 200) {
        zuvNote("The engine did not take a command.", "command answered " + a.status + " " + a.text);
      }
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
      zuvShowAttached(false, true);
      if (d.status === 200) {
        zuvSetStatus("detached", "");
        zuvNote("Detached: the engine is free for another user interface.");
      } else {
        zuvSetStatus("detach failed", "bad");
        zuvNote("The engine did not take the detach.", "detach answered " + d.status + " " + d.text);
      }
    });
  });
}

// The page is closed or reloaded while attached: it gives the engine back
// at once (else the engine would wait for its polls for two minutes). One
// request that outlives the page: the detach command, which the command
// route only takes from this page's session, so a UI that took the engine
// over meanwhile keeps it.
function zuvGiveBack() {
  if (!zuv.session) return;
  var form = "command=ZUV_CLIENT_DETACH&sessionid=" + encodeURIComponent(zuv.session);
  zuvRequest("POST", "/connector/command", form, 0, true);
  zuv.session = "";
  zuv.generation++;
  try {
    sessionStorage.setItem("zuvGaveBack", "1");
  } catch (e) {
    // No storage: the reloaded page just says "not attached".
  }
}

// The reloaded page: it says what became of the engine it held.
function zuvAfterReload() {
  var gaveBack = false;
  try {
    gaveBack = sessionStorage.getItem("zuvGaveBack") === "1";
    sessionStorage.removeItem("zuvGaveBack");
  } catch (e) {
    gaveBack = false;
  }
  if (gaveBack) {
    zuvSetStatus("not attached", "");
    zuvNote("This page gave the engine back when it was closed or reloaded; Attach takes it again.");
  }
}

// ---- chat -------------------------------------------------------------------

// Why a chat text can't go out as it is, or null when it can. The engine
// carries a line to the other homes only when its server session can: a ';'
// ends a field there (the text would be cut), a TAB ends a field of the
// page's own command, and a session that is not UTF-8 carries ASCII only.
// The page can't tell which kind of session the engine has, so it sends
// what every session carries. The engine itself drops lines holding "file:".
function zuvChatProblem(text) {
  if (text.indexOf(";") >= 0) {
    return "A \u201c;\u201d can't be sent: it ends a field of the engine's messages, so the line would be cut there.";
  }
  if (/[\x00-\x1f\x7f]/.test(text)) return "Tabs and other control characters can't be sent.";
  var other = text.match(/[^\x20-\x7e]/u);
  if (other) {
    return "\u201c" + other[0] + "\u201d can't be sent: this page sends only plain letters, digits and punctuation " +
      "(ASCII), which every engine's server session carries.";
  }
  if (/file:/i.test(text)) return "Lines that contain \u201cfile:\u201d are not sent by the engine.";
  return null;
}

function zuvChatNote(text) {
  zuvText("chat-note", text);
  zuvEl("chat-note").className = "chat-note" + (text ? " bad" : "");
  zuvEl("chat-text").setAttribute("aria-invalid", text ? "true" : "false");
}

function zuvSendChat(event) {
  event.preventDefault();
  var input = zuvEl("chat-text");
  var text = input.value.replace(/^\s+|\s+$/g, "");
  if (!text || !zuv.session || !zuv.answering) return;
  var problem = zuvChatProblem(text);
  zuvChatNote(problem || "");
  if (problem) {
    input.focus();
    return;
  }
  zuvCommand(["ZUV_CLIENT_CHAT", text]).then(function (a) {
    if (a.status === 200 && input.value.replace(/^\s+|\s+$/g, "") === text) input.value = "";
  });
}

function zuvStart() {
  zuvText("where", location.host);
  zuvEl("attach").addEventListener("click", zuvAttach);
  zuvEl("detach").addEventListener("click", zuvDetach);
  zuvEl("chat").addEventListener("submit", zuvSendChat);
  zuvEl("chat-text").addEventListener("input", function () { zuvChatNote(""); });
  window.addEventListener("pagehide", zuvGiveBack);
  // Back in the page from the browser's history: the engine was given back.
  window.addEventListener("pageshow", function (e) {
    if (e.persisted) {
      zuvShowAttached(false);
      zuvAfterReload();
    }
  });
  zuvShowAttached(false);
  zuvAfterReload();
  // Until the first answer, the page's opening stands in for the last one.
  zuv.lastAnswer = zuvNow();
  zuv.lastAnswerTime = Date.now();
  zuvRefresh();
  setInterval(zuvWatchAnswers, 100);
}

document.addEventListener("DOMContentLoaded", zuvStart);
