// Test web UI script. The engine reads the archive's version from the line
// below; keep it the first occurrence of that text in this file.
var version=1.2;

function zuvTestStatus(text) {
  var el = document.getElementById("status");
  if (el) el.textContent = text;
}
