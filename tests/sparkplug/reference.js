// Decodes every Sparkplug B message the edge node published in a run with the reference payload
// library (sparkplug-payload from npm, pinned in npm/package-lock.json), as
// a Node.js host does, and names each metric it reads as null although the
// metric is not marked is_null: a value in a field the library does not
// read for its datatype.
//   node reference.js MESSAGES      (the lines of tests/support/sparkplug_host.h:
//                                    "RETAIN QOS TOPIC HEX", one a message)
// Prints one JSON document: {"decoded": N, "violations": [...]}.
"use strict";
const fs = require("fs");
let sparkplug;
try {
  sparkplug = require("sparkplug-payload").get("spBv1.0");
} catch (e) {
  console.log(JSON.stringify({ decoded: 0, violations: ["the reference library is not installed (./test.sh installs it): " + e.message] }));
  process.exit(0);
}
const violations = [];
let decoded = 0;
for (const line of fs.readFileSync(process.argv[2], "utf8").split("\n")) {
  const [, , topic, hex] = line.split(" ");
  if (!topic || !topic.startsWith("spBv1.0/") || topic.startsWith("spBv1.0/STATE/")) continue;
  const kind = topic.split("/")[2];
  if (kind === "NCMD" || kind === "DCMD") continue;  // a host's, not the bridge's
  let p;
  try {
    p = sparkplug.decodePayload(Buffer.from(hex || "", "hex"));
  } catch (e) {
    violations.push(topic + ": the reference library cannot decode it: " + e.message);
    continue;
  }
  ++decoded;
  if (kind === "NDEATH" || kind === "DDEATH") continue;
  const birth = kind === "NBIRTH" || kind === "DBIRTH";
  for (const m of p.metrics || []) {
    // A birth says of each metric (but bdSeq) whether a host may write it.
    if (birth && m.name !== "bdSeq") {
      const ro = m.properties && m.properties.readOnly;
      if (!ro || ro.type !== "Boolean" || typeof ro.value !== "boolean")
        violations.push(topic + ": " + m.name + " has no Boolean readOnly property");
    }
    if (m.isNull) continue;
    if (m.value === null || m.value === undefined)
      violations.push(topic + ": " + (m.name || "alias " + m.alias) + " (" + m.type + ") reads as null");
  }
}
console.log(JSON.stringify({ decoded, violations }));
