// Included by hello.js: top-level declarations become globals of the shared context.
function greet(name) {
  return "Hello, " + name + "! (from " + "lib/greet.js)";
}
