// An example scenario for the example plug-in module (examples/plugins), which adds GetEnv and
// Sleep to the global scope when example_plugin.dll lies beside the vexal executable. Run it
// from this folder with
//   vexal plugin-demo.js
// docs/plugins.md shows how to build the module and where to put it.

if (typeof GetEnv !== "function" || typeof Sleep !== "function") {
  _Log("The example plug-in is not loaded: put example_plugin.dll beside the vexal executable");
} else {
  var user = GetEnv("USER");
  _Log("Hello, " + (user === undefined ? "whoever you are" : user) + "!");
  _Log("HOME is " + (GetEnv("HOME") || "not set"));

  var pause = Number(GetEnv("DEMO_PAUSE_MS") || 200);
  _Log("Sleeping for " + pause + " ms...");
  Sleep(pause);
  _Log("Awake again");
}
typeof Sleep;  // the completion value becomes the logged "Script result: "
