// A private virtual X display for window tests: Xvfb picks a free display
// number and tells it through a pipe; it is ended by its pid. -noreset keeps
// it from resetting when its last client leaves, which would turn away a
// client connecting at that moment.
"use strict";

const { spawn, execFileSync } = require("node:child_process");

function startXvfb() {
  return new Promise((resolve, reject) => {
    const child = spawn("Xvfb", ["-displayfd", "3", "-noreset", "-screen", "0", "1280x1000x24", "-nolisten", "tcp"],
      { stdio: ["ignore", "ignore", "pipe", "pipe"] });
    let number = "";
    const timer = setTimeout(() => { child.kill("SIGKILL"); reject(new Error("Xvfb did not start")); }, 20000);
    child.stdio[3].on("data", (d) => {
      number += d;
      if (number.includes("\n")) {
        clearTimeout(timer);
        resolve({ display: ":" + number.trim(), stop: () => child.kill("SIGKILL") });
      }
    });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error("Xvfb exited " + code)); });
  });
}

// Saves the whole screen of that display as a PNG.
function screenshotDisplay(display, file) {
  execFileSync("import", ["-display", display, "-window", "root", file], { stdio: "ignore" });
}

module.exports = { startXvfb, screenshotDisplay };
