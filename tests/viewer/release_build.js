// The benchmarks measure the release build unless ORVANE_BUILD_DIR names
// another: a debug engine and agent host would be measured otherwise. Required
// before the harness, which reads ORVANE_BUILD_DIR when it loads.
"use strict";

const fs = require("node:fs");
const path = require("node:path");

process.env.ORVANE_BUILD_DIR ||= path.join(__dirname, "../../build/release");
if (!fs.existsSync(path.join(process.env.ORVANE_BUILD_DIR, "app-dir/engine/orvane-engine"))) {
  console.error(`no engine in ${process.env.ORVANE_BUILD_DIR}: build it first ` +
    "(cmake --preset release && cmake --build --preset release), or set ORVANE_BUILD_DIR");
  process.exit(2);
}
