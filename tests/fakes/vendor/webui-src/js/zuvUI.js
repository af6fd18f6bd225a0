// Test web UI script. The engine reads the archive's version from the line
// below; keep it the first occurrence of that text in this file.
var version=1.2;

// Like the real web UI, the page attaches to the engine when it has loaded
// and then polls for event lines; each line it receives becomes one item of
// the list "events", the session id goes into "session" and the state of the
// page into "status", where a lab test reads them.
var zuvSession = "";

function zuvTestStatus(text) {
  var el = document.getElementById("status");
  if (el) el.textContent = text;
}

function zuvRequest(method, path, body, done) {
  var x = new XMLHttpRequest();
  x.open(method, path, true);
  x.onload = function () { done(x.status, x.responseText); };
  x.onerror = function () { done(0, ""); };
  if (body !== null) x.setRequestHeader("Content-Type", "application/x-www-form-urlencoded");
  x.send(body);
}

function zuvShowEvent(line) {
  var item = document.createElement("li");
  item.textContent = line;
  document.getElementById("events").appendChild(item);
}

// An answer holds records, each an event line (URL-encoded) and 0x01.
function zuvPoll() {
  zuvRequest("GET", "/connector/poll?sessionid=" + zuvSession, null, function (status, text) {
    if (status !== 200) {
      zuvTestStatus("poll ended: " + status + " " + text);
      return;
    }
    var records = text.split("\x01");
    for (var i = 0; i < records.length; i++) {
      if (records[i] !== "") zuvShowEvent(decodeURIComponent(records[i]));
    }
    zuvPoll();
  });
}

// One UI command: its fields joined by TAB.
function zuvCommand(fields) {
  var form = "command=" + encodeURIComponent(fields.join("\t")) + "&sessionid=" + zuvSession;
  zuvRequest("POST", "/connector/command", form, function (status, text) {
    if (status !== 200) zuvTestStatus("command refused: " + status + " " + text);
  });
}

function zuvStart() {
  zuvRequest("POST", "/connector/attach", "", function (status, text) {
    if (status !== 200) {
      zuvTestStatus("attach failed: " + status + " " + text);
      return;
    }
    zuvSession = text;
    document.getElementById("session").textContent = text;
    zuvTestStatus("attached");
    zuvPoll();
  });
}

window.addEventListener("load", zuvStart);
