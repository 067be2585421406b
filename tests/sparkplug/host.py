#!/usr/bin/python3
"""A Sparkplug B host's view of an edge node, for the bridge's tests.

Decodes with protobuf's own library (python3-protobuf) and the schema in
sparkplug_b.proto compiled by protoc, independent of the bridge's codec.

    host.py check GROUP EDGE FILE   FILE: one message a line, "RETAIN QOS TOPIC HEX", and
        "0 0 #gap" where the host was away from the broker (it then waits for
        the next NBIRTH, as a host that asks for a rebirth would)
        prints one JSON object a message (decoded), then {"violations": [...]}
        with every rule of an edge node that the run broke
    host.py encode JSON             prints the payload (bytes) of
        {"timestamp": ms, "metrics": [{"name"|"alias", "datatype", "<x>_value"}]}
"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def schema():
    out = tempfile.mkdtemp(prefix="ostrak-spb-")
    subprocess.run(["protoc", "--python_out=" + out, "-I", HERE, os.path.join(HERE, "sparkplug_b.proto")], check=True)
    sys.path.insert(0, out)
    import sparkplug_b_pb2
    return sparkplug_b_pb2


pb = schema()

# The value field of each datatype, as the Sparkplug B standard's table has it:
# Int8/16/32 and UInt8/16/32 in int_value, Int64 and UInt64 in long_value.
BOOLEAN, UINT32, INT64, UINT64, STRING = 11, 7, 4, 8, 12
VALUE_FIELD = {BOOLEAN: "boolean_value", UINT32: "int_value", INT64: "long_value", UINT64: "long_value",
               STRING: "string_value"}
DEVICE_METRICS = ([("Inputs/%d" % i, BOOLEAN) for i in range(2)] + [("Outputs/%d" % i, BOOLEAN) for i in range(2)] +
                  [("Counters/%d" % i, UINT64) for i in range(12)] +
                  [("Properties/Address", STRING), ("Properties/Name", STRING), ("Device Control/Rebirth", BOOLEAN)])
NODE_METRICS = {"bdSeq": INT64, "Node Control/Rebirth": BOOLEAN, "Properties/Version": STRING, "Devices": UINT64}
# What a host may write; a birth says so of every metric but bdSeq (the
# property "readOnly", a Boolean).
WRITABLE = {"Outputs/0", "Outputs/1", "Device Control/Rebirth", "Node Control/Rebirth"} | {"Counters/%d" % i for i in range(12)}


def properties(m):
    if not m.HasField("properties"):
        return {}
    ps = m.properties
    return {k: v for k, v in zip(ps.keys, ps.values)}


def metric_json(m):
    out = {"datatype": m.datatype if m.HasField("datatype") else None}
    if m.HasField("name"):
        out["name"] = m.name
    if m.HasField("alias"):
        out["alias"] = m.alias
    if m.HasField("timestamp"):
        out["timestamp"] = m.timestamp
    if m.is_null:
        out["is_null"] = True
    read_only = properties(m).get("readOnly")
    if read_only is not None:
        out["readOnly"] = read_only.boolean_value
    which = m.WhichOneof("value")
    if which:
        out["field"] = which
        out["value"] = getattr(m, which)
    return out


class Checker:
    def __init__(self, group, edge):
        self.prefix = "spBv1.0/%s/" % group
        self.edge = edge
        self.violations = []
        self.alive = False      # NBIRTH seen and no NDEATH since
        self.away = False       # back from a gap, no NBIRTH since
        self.bdseq = None       # the bdSeq of the current (or last) session
        self.seq = None
        self.born = {}          # device -> {alias: (name, datatype)}
        self.aliases = {}       # alias -> device, over the node's session
        self.n = 0

    def bad(self, what):
        self.violations.append("message %d: %s" % (self.n, what))

    def next_seq(self, p, kind):
        if not p.HasField("seq"):
            return self.bad("%s without seq" % kind)
        if self.seq is not None and p.seq != (self.seq + 1) % 256:
            self.bad("%s seq %d after %d" % (kind, p.seq, self.seq))
        self.seq = p.seq

    def typed(self, m, datatype, where):
        if m.datatype != datatype:
            self.bad("%s: datatype %d, not %d" % (where, m.datatype, datatype))
        if not m.is_null and m.WhichOneof("value") != VALUE_FIELD[datatype]:
            self.bad("%s: value in %s, not %s" % (where, m.WhichOneof("value"), VALUE_FIELD[datatype]))
        if not m.HasField("timestamp"):
            self.bad("%s: no timestamp" % where)

    def born_metric(self, m, name, where):
        """A birth's metric: says whether it is writable; read before the birth went."""
        props = properties(m)
        if name == "bdSeq":
            if props:
                self.bad("%s bdSeq with properties" % where)
            return
        ro = props.get("readOnly")
        if ro is None or ro.type != BOOLEAN or ro.WhichOneof("value") != "boolean_value":
            self.bad("%s %s without a Boolean readOnly property" % (where, name))
        elif ro.boolean_value != (name not in WRITABLE):
            self.bad("%s %s readOnly %s" % (where, name, ro.boolean_value))

    def read_before(self, p, m, where):
        if m.HasField("timestamp") and p.HasField("timestamp") and m.timestamp > p.timestamp:
            self.bad("%s: read at %d, after the message's %d" % (where, m.timestamp, p.timestamp))

    def message(self, retain, qos, topic, payload):
        self.n += 1
        out = {"n": self.n, "topic": topic, "retain": retain, "qos": qos}
        if topic == "#gap":
            self.away = True
            out["type"] = "gap"
            return out
        if not topic.startswith(self.prefix):
            return None
        parts = topic[len(self.prefix):].split("/")
        kind = parts[0]
        out["type"] = kind
        if kind in ("NCMD", "DCMD"):
            return None  # the host's own
        if len(parts) < 2 or parts[1] != self.edge:
            self.bad("a topic of another edge node: " + topic)
            return out
        device = parts[2] if len(parts) > 2 else None
        out["device"] = device
        p = pb.Payload()
        try:
            p.ParseFromString(payload)
        except Exception as e:  # noqa: BLE001 - any decode error is a violation
            self.bad("%s does not decode: %s" % (kind, e))
            return out
        out["timestamp"] = p.timestamp if p.HasField("timestamp") else None
        out["seq"] = p.seq if p.HasField("seq") else None
        out["metrics"] = [metric_json(m) for m in p.metrics]
        if not p.HasField("timestamp"):
            self.bad(kind + " without a timestamp")
        if retain:
            self.bad(kind + " retained")
        if kind == "NBIRTH":
            self.nbirth(p, qos, out)
        elif kind == "NDEATH":
            self.ndeath(p, qos, out)
        elif self.away:
            pass  # what follows a birth this host did not see
        elif not self.alive:
            self.bad("%s while the node is not born" % kind)
        elif kind == "NDATA":
            self.next_seq(p, kind)
        elif kind == "DBIRTH":
            self.dbirth(device, p)
        elif kind == "DDATA":
            self.ddata(device, p)
        elif kind == "DDEATH":
            self.next_seq(p, kind)
            if device not in self.born:
                self.bad("DDEATH of %s, which is not born" % device)
            self.born.pop(device, None)
        else:
            self.bad("an unknown message type " + kind)
        return out

    def nbirth(self, p, qos, out):
        if qos != 0:
            self.bad("NBIRTH at QoS %d" % qos)
        if p.seq != 0 or not p.HasField("seq"):
            self.bad("NBIRTH seq %s, not 0" % (p.seq if p.HasField("seq") else None))
        names = {m.name: m for m in p.metrics}
        for name, datatype in NODE_METRICS.items():
            if name not in names:
                self.bad("NBIRTH without " + name)
            else:
                self.typed(names[name], datatype, "NBIRTH " + name)
                self.born_metric(names[name], name, "NBIRTH")
        if "Node Control/Rebirth" in names and names["Node Control/Rebirth"].boolean_value:
            self.bad("NBIRTH with Node Control/Rebirth true")
        # A host asks for a rebirth without knowing any alias; bdSeq has none
        # either (some hosts refuse one).
        for name in ("Node Control/Rebirth", "bdSeq"):
            if name in names and names[name].HasField("alias"):
                self.bad("NBIRTH gives %s an alias" % name)
        bdseq = names["bdSeq"].long_value if "bdSeq" in names else None
        out["bdseq"] = bdseq
        if self.bdseq is not None and bdseq is not None:
            # While born: a rebirth (the same bdSeq), or a new session whose
            # death no host saw (the broker itself went away).
            if (self.alive or self.away) and bdseq not in (self.bdseq, (self.bdseq + 1) % 256):
                self.bad("a rebirth with bdSeq %d, not the session's %d" % (bdseq, self.bdseq))
            if not self.alive and not self.away and bdseq != (self.bdseq + 1) % 256:
                self.bad("a new session's bdSeq %d after %d" % (bdseq, self.bdseq))
        self.bdseq = bdseq
        self.alive = True
        self.away = False
        self.seq = 0
        self.born = {}
        self.aliases = {}

    def ndeath(self, p, qos, out):
        if qos != 1:
            self.bad("NDEATH at QoS %d" % qos)
        if p.HasField("seq"):
            self.bad("NDEATH with a seq")
        bd = [m for m in p.metrics if m.name == "bdSeq"]
        if len(bd) != 1:
            return self.bad("NDEATH without its bdSeq")
        self.typed(bd[0], INT64, "NDEATH bdSeq")
        out["bdseq"] = bd[0].long_value
        if self.alive and not self.away and bd[0].long_value != self.bdseq:
            self.bad("NDEATH bdSeq %d, not the birth's %d" % (bd[0].long_value, self.bdseq))
        self.alive = False
        self.born = {}

    def dbirth(self, device, p):
        self.next_seq(p, "DBIRTH")
        if not device:
            return self.bad("DBIRTH without a device")
        got = {m.name: m for m in p.metrics}
        if [m.name for m in p.metrics] != [name for name, _ in DEVICE_METRICS]:
            self.bad("DBIRTH of %s with metrics %s" % (device, [m.name for m in p.metrics]))
        table = {}
        for name, datatype in DEVICE_METRICS:
            if name not in got:
                continue
            m = got[name]
            self.typed(m, datatype, "DBIRTH %s %s" % (device, name))
            self.born_metric(m, name, "DBIRTH " + device)
            self.read_before(p, m, "DBIRTH %s %s" % (device, name))
            if not m.HasField("alias"):
                self.bad("DBIRTH %s %s without an alias" % (device, name))
                continue
            owner = self.aliases.get(m.alias)
            if owner is not None and owner != device:
                self.bad("alias %d of %s is %s's too" % (m.alias, device, owner))
            self.aliases[m.alias] = device
            table[m.alias] = (name, datatype)
        self.born[device] = table

    def ddata(self, device, p):
        self.next_seq(p, "DDATA")
        if device not in self.born:
            return self.bad("DDATA of %s before its DBIRTH" % device)
        if not p.metrics:
            self.bad("DDATA of %s without metrics" % device)
        for m in p.metrics:
            if m.HasField("name"):
                self.bad("DDATA of %s with a name (%s): aliases only" % (device, m.name))
            if m.alias not in self.born[device]:
                self.bad("DDATA of %s with alias %d, not in its birth" % (device, m.alias))
                continue
            name, datatype = self.born[device][m.alias]
            self.typed(m, datatype, "DDATA %s %s" % (device, name))
            self.read_before(p, m, "DDATA %s %s" % (device, name))
            if m.HasField("properties"):
                self.bad("DDATA %s %s with properties (a birth's)" % (device, name))


def check(group, edge, path):
    c = Checker(group, edge)
    with open(path) as f:
        for line in f:
            retain, qos, topic, hexed = (line.rstrip("\n").split(" ", 3) + [""])[:4]
            out = c.message(retain == "1", int(qos), topic, bytes.fromhex(hexed))
            if out is not None:
                if out.get("type") in ("DBIRTH", "DDATA") and out.get("device") in c.born:
                    for m in out["metrics"]:
                        if "alias" in m and m["alias"] in c.born[out["device"]]:
                            m["name"] = c.born[out["device"]][m["alias"]][0]
                print(json.dumps(out, default=str))
    print(json.dumps({"violations": c.violations}))


def encode(text):
    doc = json.loads(text)
    p = pb.Payload()
    if "timestamp" in doc:
        p.timestamp = doc["timestamp"]
    for m in doc.get("metrics", []):
        x = p.metrics.add()
        for k, v in m.items():
            setattr(x, k, v)
    sys.stdout.buffer.write(p.SerializeToString())


if __name__ == "__main__":
    if sys.argv[1] == "check":
        check(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "encode":
        encode(sys.argv[2])
    else:
        sys.exit("usage: host.py check GROUP EDGE FILE | host.py encode JSON")
