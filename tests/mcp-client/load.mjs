// Load driver for bench_mcp_tools_call: N SDK clients connect at once and each calls one tool
// M times in a row. Prints one JSON line: latencies of completed calls (p50, p99, in ms),
// calls completed, calls turned away (HTTP 503, or a connection closed without an answer) and
// other failures.
//
// Environment: HALVANE_MCP_URL, HALVANE_MCP_TOKEN (may be empty), LOAD_TOOL, LOAD_ARGUMENTS
// (JSON), LOAD_CLIENTS (64), LOAD_CALLS (20).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const url = new URL(process.env.HALVANE_MCP_URL);
const token = process.env.HALVANE_MCP_TOKEN ?? '';
const tool = process.env.LOAD_TOOL;
const args = JSON.parse(process.env.LOAD_ARGUMENTS ?? '{}');
const clients = Number(process.env.LOAD_CLIENTS ?? 64);
const calls = Number(process.env.LOAD_CALLS ?? 20);

const latencies = [];
let turnedAway = 0;
let failed = 0;
const failures = {};
function note(error) {
    const key = String(error?.code ?? '') + ' ' + String(error?.message ?? error).slice(0, 80);
    failures[key] = (failures[key] ?? 0) + 1;
}

function isTurnedAway(error) {
    const text = String(error?.message ?? error);
    return error?.code === 503 || /fetch failed|ECONNRESET|socket hang up|other side closed/i.test(text);
}

async function runClient() {
    const headers = token ? { Authorization: `Bearer ${token}` } : {};
    const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers } });
    const client = new Client({ name: 'halvane-load', version: '1.0.0' });
    try {
        await client.connect(transport);
    } catch (error) {
        note(error);
        if (isTurnedAway(error)) turnedAway += calls; else failed += calls;
        return;
    }
    for (let i = 0; i < calls; ++i) {
        const start = process.hrtime.bigint();
        try {
            const result = await client.callTool({ name: tool, arguments: args });
            if (result.isError) { failed += 1; continue; }
            latencies.push(Number(process.hrtime.bigint() - start) / 1e6);
        } catch (error) {
            note(error);
            if (isTurnedAway(error)) turnedAway += 1; else failed += 1;
        }
    }
    await client.close().catch(() => {});
}

const started = process.hrtime.bigint();
await Promise.all(Array.from({ length: clients }, runClient));
const wallMs = Number(process.hrtime.bigint() - started) / 1e6;
latencies.sort((a, b) => a - b);
const at = (q) => (latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))] : null);
process.stdout.write(JSON.stringify({ completed: latencies.length, turnedAway, failed, p50: at(0.5), p99: at(0.99), wallMs, failures }) + '\n');
