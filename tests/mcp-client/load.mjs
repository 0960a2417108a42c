// Load driver for bench_mcp_tools_call: N SDK clients connect (a connection turned away is
// tried again and counted), then share M tool calls between them, alternating "list_vms" and
// "get_vm_status". Every answer's text is compared with the expected text. A call is served
// (answered with the expected text), refused (HTTP 503, or a connection closed without an
// answer), mismatched (answered with another text or as an error) or failed (anything else);
// refused calls are not tried again. Prints one JSON line.
//
// Latencies: p50/p99 of served calls, and p50/p99 of all calls where a refused or failed call
// counts as never answered (null when the percentile falls on one).
//
// Environment: HALVANE_MCP_URL, HALVANE_MCP_TOKEN (may be empty), LOAD_CLIENTS, LOAD_CALLS,
// LOAD_VM (the "vm" argument of get_vm_status), LOAD_LIST_TEXT_FILE, LOAD_STATUS_TEXT_FILE.
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const url = new URL(process.env.HALVANE_MCP_URL);
const token = process.env.HALVANE_MCP_TOKEN ?? '';
const clients = Number(process.env.LOAD_CLIENTS ?? 16);
const totalCalls = Number(process.env.LOAD_CALLS ?? 2000);
const vm = process.env.LOAD_VM ?? '';
const expected = {
    list_vms: readFileSync(process.env.LOAD_LIST_TEXT_FILE, 'utf8'),
    get_vm_status: readFileSync(process.env.LOAD_STATUS_TEXT_FILE, 'utf8'),
};

const served = [];
let refused = 0;
let failed = 0;
let mismatched = 0;
let refusedConnects = 0;
const failures = {};
function note(error) {
    const key = String(error?.code ?? '') + ' ' + String(error?.message ?? error).slice(0, 80);
    failures[key] = (failures[key] ?? 0) + 1;
}

function isRefusal(error) {
    const text = String(error?.message ?? error) + ' ' + String(error?.cause?.message ?? '');
    return error?.code === 503 || /fetch failed|ECONNRESET|socket hang up|other side closed/i.test(text);
}

async function connect() {
    const headers = token ? { Authorization: `Bearer ${token}` } : {};
    for (let attempt = 0; attempt < 1000; ++attempt) {
        const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers } });
        const client = new Client({ name: 'halvane-load', version: '1.0.0' });
        try {
            await client.connect(transport);
            return client;
        } catch (error) {
            await client.close().catch(() => {});
            if (!isRefusal(error)) {
                note(error);
                return null;
            }
            ++refusedConnects;
            await new Promise((resolve) => setTimeout(resolve, 5));
        }
    }
    return null;
}

let next = 0;
async function runClient(client) {
    while (next < totalCalls) {
        const index = next++;
        const name = index % 2 === 0 ? 'list_vms' : 'get_vm_status';
        const args = name === 'list_vms' ? {} : { vm };
        const start = process.hrtime.bigint();
        try {
            const result = await client.callTool({ name, arguments: args });
            const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
            if (result.isError || result.content?.[0]?.text !== expected[name]) {
                ++mismatched;
                note({ message: `unexpected ${name} answer: ${String(result.content?.[0]?.text).slice(0, 60)}` });
                continue;
            }
            served.push(elapsed);
        } catch (error) {
            if (isRefusal(error)) ++refused;
            else {
                ++failed;
                note(error);
            }
        }
    }
}

const connected = (await Promise.all(Array.from({ length: clients }, connect))).filter((c) => c);
const started = process.hrtime.bigint();
await Promise.all(connected.map(runClient));
const wallMs = Number(process.hrtime.bigint() - started) / 1e6;
await Promise.all(connected.map((c) => c.close().catch(() => {})));

served.sort((a, b) => a - b);
const at = (list, q) => (list.length ? list[Math.min(list.length - 1, Math.floor(q * list.length))] : null);
// Every call that was not served counts as slower than any served one.
const overall = (q) => {
    const attempted = served.length + refused + failed + mismatched;
    const index = Math.min(attempted - 1, Math.floor(q * attempted));
    return index < served.length ? served[index] : null;
};
process.stdout.write(JSON.stringify({
    clients: connected.length,
    served: served.length,
    refused,
    failed,
    mismatched,
    refusedConnects,
    p50: at(served, 0.5),
    p99: at(served, 0.99),
    p50All: overall(0.5),
    p99All: overall(0.99),
    wallMs,
    callsPerSecond: served.length / (wallMs / 1000),
    failures,
}) + '\n');
