// Independent OPC UA client of the gateway's interoperability tests.
//
//   node client.js <pki folder> <request JSON>
//
// The request names the server and what to do in one session:
//   {"url": "opc.tcp://localhost:16664", "user": "...", "password": "...",
//    "steps": [
//      {"op": "browse"},                                   // the tree under Objects, ns=1 only
//      {"op": "write", "node": "ns=1;i=101", "type": "Float", "value": 42.5},
//      {"op": "write", "node": "ns=1;i=33570", "type": "ByteString", "hex": "0102"},
//      {"op": "read", "node": "ns=1;i=101", "expect": "42.5", "within": 10000},
//      {"op": "call", "object": "ns=1;i=10003", "method": "ns=1;s=Start BA"}]}
//
// Each result is one line on standard output:
//   session <status>
//   node <id> | <class> | <browse name> | <display name> | <description> | <parent> <reference> |
//        <type definition> | <attributes that apply>
//   write <id> <status>
//   read <id> <status> <type> <value>       (the last read when `expect` was not met in time)
//   call <method id> <status>
// and the process ends with 0 once every step ran (statuses are results, not errors).
"use strict";

const {
    OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, DataType, NodeClass,
    BrowseDirection, UserTokenType, StatusCodes,
} = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

function statusName(s) {
    return s && s.name ? s.name : String(s);
}

function localized(t) {
    return t ? `${t.locale || ""}:${t.text || ""}` : "-";
}

function valueText(variant) {
    if (!variant || variant.dataType === DataType.Null)
        return "Null -";
    const type = DataType[variant.dataType];
    const v = variant.value;
    if (Buffer.isBuffer(v))
        return `${type} ${v.toString("hex")}`;
    if (type === "String")
        return `${type} ${Buffer.from(v, "utf8").toString("hex")}`;
    return `${type} ${v}`;
}

const ATTRIBUTES = [
    ["Description", AttributeIds.Description],
    ["EventNotifier", AttributeIds.EventNotifier],
    ["WriteMask", AttributeIds.WriteMask],
    ["UserWriteMask", AttributeIds.UserWriteMask],
    ["AccessLevel", AttributeIds.AccessLevel],
    ["UserAccessLevel", AttributeIds.UserAccessLevel],
    ["Executable", AttributeIds.Executable],
    ["UserExecutable", AttributeIds.UserExecutable],
];

async function describe(session, ref, parent) {
    const reads = await session.read(ATTRIBUTES.map(([, id]) => ({ nodeId: ref.nodeId, attributeId: id })));
    let description = "-";
    const attrs = [];
    ATTRIBUTES.forEach(([name], i) => {
        const dv = reads[i];
        if (dv.statusCode !== StatusCodes.Good)
            return;  // does not apply to this node class
        if (name === "Description")
            description = localized(dv.value.value);
        else
            attrs.push(`${name}=${dv.value.value}`);
    });
    const browseName = `${ref.browseName.namespaceIndex}:${ref.browseName.name}`;
    return `node ${ref.nodeId.toString()} | ${NodeClass[ref.nodeClass]} | ${browseName} | ` +
        `${localized(ref.displayName)} | ${description} | ${parent} ${ref.referenceTypeId.toString()} | ` +
        `${ref.typeDefinition.toString()} | ${attrs.join(" ")}`;
}

async function browse(session, out) {
    const queue = ["ns=0;i=85"];
    while (queue.length > 0) {
        const parent = queue.shift();
        const result = await session.browse({
            nodeId: parent,
            referenceTypeId: "HierarchicalReferences",
            includeSubtypes: true,
            browseDirection: BrowseDirection.Forward,
            resultMask: 63,
        });
        for (const ref of result.references || []) {
            if (ref.nodeId.namespace !== 1)
                continue;
            out.push(await describe(session, ref, parent));
            queue.push(ref.nodeId.toString());
        }
    }
}

function variantOf(step) {
    if (step.type === "ByteString")
        return { dataType: DataType.ByteString, value: Buffer.from(step.hex || "", "hex") };
    return { dataType: DataType[step.type], value: step.value };
}

async function read(session, step) {
    const deadline = Date.now() + (step.within || 0);
    for (;;) {
        const dv = await session.read({ nodeId: step.node, attributeId: AttributeIds.Value });
        const seen = valueText(dv.value);
        const line = `read ${step.node} ${statusName(dv.statusCode)} ${seen}`;
        if (step.expect === undefined || seen === step.expect || Date.now() >= deadline)
            return line;
        await new Promise((r) => setTimeout(r, 100));
    }
}

async function run(pki, request) {
    const certificateManager = new OPCUACertificateManager({ rootFolder: pki, automaticallyAcceptUnknownCertificate: true });
    const client = OPCUAClient.create({
        applicationName: "tarnova-interop",
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        clientCertificateManager: certificateManager,
        connectionStrategy: { maxRetry: 50, initialDelay: 100, maxDelay: 500 },
        requestedSessionTimeout: 60000,
    });
    const out = [];
    await client.connect(request.url);
    let session;
    try {
        const identity = request.user === undefined
            ? { type: UserTokenType.Anonymous }
            : { type: UserTokenType.UserName, userName: request.user, password: request.password };
        session = await client.createSession(identity);
        out.push("session Good");
    } catch (err) {
        out.push(`session Bad ${err.message.split("\n")[0]}`);
    }
    if (session) {
        for (const step of request.steps || []) {
            if (step.op === "browse") {
                await browse(session, out);
            } else if (step.op === "write") {
                const status = await session.write({
                    nodeId: step.node, attributeId: AttributeIds.Value, value: { value: variantOf(step) },
                });
                out.push(`write ${step.node} ${statusName(status)}`);
            } else if (step.op === "read") {
                out.push(await read(session, step));
            } else if (step.op === "call") {
                const result = await session.call({ objectId: step.object, methodId: step.method, inputArguments: [] });
                out.push(`call ${step.method} ${statusName(result.statusCode)}`);
            } else {
                throw new Error(`unknown step ${step.op}`);
            }
        }
        await session.close();
    }
    await client.disconnect();
    await certificateManager.dispose();
    return out;
}

const [pki, json] = process.argv.slice(2);
if (!pki || !json) {
    console.error("usage: node client.js <pki folder> <request JSON>");
    process.exit(2);
}
run(pki, JSON.parse(json))
    .then((lines) => {
        for (const l of lines)
            console.log(l);
        process.exit(0);
    })
    .catch((err) => {
        console.error(`client failed: ${err.stack || err}`);
        process.exit(1);
    });
