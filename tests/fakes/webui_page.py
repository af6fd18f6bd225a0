"""The test web UI's own script (vendor/webui-src/js/zuvUI.js) run in Node.js,
so its logic (what a chat text may be, how an event line is put in words,
how a poll answer is split and decoded) can be checked without a browser:

    from fakes.webui_page import page_calls
    page_calls([("zuvChatProblem", "semi; colon")])  # -> ["A “;” can't be sent: ..."]

The script is loaded into a context of its own with only what loading it
needs (it starts itself on DOMContentLoaded, which never comes here).
"""

import json
import os
import subprocess

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vendor", "webui-src", "js", "zuvUI.js")

RUNNER = r"""
const vm = require("vm");
const fs = require("fs");
const input = JSON.parse(fs.readFileSync(0, "utf8"));
const context = { document: { addEventListener() {} }, performance: { now: () => 0 } };
vm.createContext(context);
vm.runInContext(fs.readFileSync(input.script, "utf8"), context);
const results = input.calls.map(([name, ...args]) => {
  context.__args = args;
  const value = vm.runInContext(name + ".apply(null, __args)", context);
  return value === undefined ? null : value;
});
process.stdout.write(JSON.stringify(results));
"""


def page_calls(calls):
    """Calls functions of the page's script: [(name, arg, ...)] in, their
    results (JSON values) out, in order."""
    request = json.dumps({"script": SCRIPT, "calls": calls}).encode("ascii")
    done = subprocess.run(["node", "-e", RUNNER], input=request, capture_output=True, timeout=60, check=False)
    assert done.returncode == 0, done.stderr.decode("utf-8", "replace")
    return json.loads(done.stdout.decode("utf-8"))
