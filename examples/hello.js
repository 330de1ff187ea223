// An example scenario: run it from this folder with
//   vexal --eval 'var greeting = "Hello from --eval";' hello.js
// It shows Include, _Log with an OnMessageLogged hook, a value set by --eval, and _ReadKey.

Include("lib/greet.js");  // defines greet() in this same global scope

var logged = 0;
OnMessageLogged = function (message) {
  logged++;  // every _Log line passes through here after it is printed and logged
};

_Log(typeof greeting === "string" ? greeting : "No --eval snippet was given");
_Log(greet("scenario author"));

_Log("Type a line and press Enter (or pipe one in):");
var line = "";
for (var key = _ReadKey(); key !== "\n" && key !== "\uFFFF"; key = _ReadKey()) line += key;
_Log("You typed: " + JSON.stringify(line));

_Log("Lines logged so far: " + (logged + 1));
logged;  // the completion value becomes the logged "Script result: "
