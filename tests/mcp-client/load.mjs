// Load driver for bench_mcp_tools_call: N SDK clients connect (a connection turned away is
// tried again and counted), then share M tool calls between them, alternating "list_vms" and
// "get_vm_status". Every answer's text is compared with the expected text. A call is served
// (answered with the expected text), refused (HTTP 503, or a connection closed without an
// answer), mismatched (answered with another text or as an error) or failed (anything else);
// refused calls are not tried again. Prints one JSON line.
//
// The clients are spread over P node processes (LOAD_PROCESSES, by default min(N, 4)), each
// driving its share of the clients and of the calls, so that one process's event loop is not
// what the figures measure. Every process connects its clients first; the calls start in all of
// them at once, and their latencies are merged before the percentiles are taken. The wall time
// runs from the first process's start to the last one's end (process.hrtime is the machine's
// monotonic clock, the same in every process).
//
// Latencies: p50/p99 of served calls, and p50/p99 of all calls where a refused or failed call
// counts as never answered (null when the percentile falls on one).
//
// What bounded the run: the busiest load process's event loop (the share of the run it was
// busy; near 1 means the clients, not the server, set the pace), and, given the server's
// process id, the server's CPU time per served call and its busiest thread's share of the run
// (from /proc, so both servers are measured alike).
//
// Environment: HALVANE_MCP_URL, HALVANE_MCP_TOKEN (may be empty), LOAD_CLIENTS, LOAD_CALLS,
// LOAD_PROCESSES, LOAD_SERVER_PID, LOAD_VM (the "vm" argument of get_vm_status),
// LOAD_LIST_TEXT_FILE, LOAD_STATUS_TEXT_FILE.
import { execFileSync, fork } from 'node:child_process';
import { availableParallelism } from 'node:os';
import { readdirSync, readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const clients = Number(process.env.LOAD_CLIENTS ?? 16);
const totalCalls = Number(process.env.LOAD_CALLS ?? 2000);

if (process.env.LOAD_WORKER === '1')
    await runWorker();
else
    await runCoordinator();

// One share of the clients and calls, started by the coordinator's "go".
async function runWorker() {
    const url = new URL(process.env.HALVANE_MCP_URL);
    const token = process.env.HALVANE_MCP_TOKEN ?? '';
    const vm = process.env.LOAD_VM ?? '';
    const expected = {
        list_vms: readFileSync(process.env.LOAD_LIST_TEXT_FILE, 'utf8'),
        get_vm_status: readFileSync(process.env.LOAD_STATUS_TEXT_FILE, 'utf8'),
    };
    // Which of the two tools a call is alternates over all calls of the run.
    const firstIndex = Number(process.env.LOAD_FIRST_INDEX ?? 0);

    const served = [];
    let refused = 0;
    let failed = 0;
    let mismatched = 0;
    let refusedConnects = 0;
    const failures = {};
    const note = (error) => {
        const key = String(error?.code ?? '') + ' ' + String(error?.message ?? error).slice(0, 80);
        failures[key] = (failures[key] ?? 0) + 1;
    };
    const isRefusal = (error) => {
        const text = String(error?.message ?? error) + ' ' + String(error?.cause?.message ?? '');
        return error?.code === 503 || /fetch failed|ECONNRESET|socket hang up|other side closed/i.test(text);
    };

    const connect = async () => {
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
    };

    let next = 0;
    const runClient = async (client) => {
        while (next < totalCalls) {
            const index = firstIndex + next++;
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
    };

    const connected = (await Promise.all(Array.from({ length: clients }, connect))).filter((c) => c);
    const go = new Promise((resolve) => process.once('message', resolve));
    process.send({ ready: true });
    await go;
    const loop = performance.eventLoopUtilization();
    const started = process.hrtime.bigint();
    await Promise.all(connected.map(runClient));
    const ended = process.hrtime.bigint();
    const busy = performance.eventLoopUtilization(loop).utilization;
    await Promise.all(connected.map((c) => c.close().catch(() => {})));
    process.send({
        clients: connected.length, served, refused, failed, mismatched, refusedConnects, failures, busy,
        started: String(started), ended: String(ended),
    }, () => process.exit(0));
}

// CPU clock ticks per thread of a process, by thread id; empty when it cannot be read.
function threadTicks(pid) {
    const ticks = new Map();
    if (!pid) return ticks;
    try {
        for (const tid of readdirSync(`/proc/${pid}/task`)) {
            try {
                const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
                const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
                ticks.set(tid, Number(fields[11]) + Number(fields[12])); // utime + stime
            } catch {
                // the thread ended
            }
        }
    } catch {
        // the process is gone
    }
    return ticks;
}

async function runCoordinator() {
    // Half the machine's processors for the clients, so the server keeps the other half.
    const defaultProcesses = Math.max(2, Math.floor(availableParallelism() / 2));
    const processes = Math.max(1, Math.min(clients, Number(process.env.LOAD_PROCESSES ?? defaultProcesses)));
    const serverPid = Number(process.env.LOAD_SERVER_PID ?? 0);
    const ticksPerSecond = serverPid ? Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' })) : 100;
    const workers = [];
    let firstIndex = 0;
    for (let i = 0; i < processes; ++i) {
        // Clients and calls split as evenly as they go; a share's calls follow its clients.
        const share = Math.floor(clients / processes) + (i < clients % processes ? 1 : 0);
        const before = Math.floor(clients / processes) * i + Math.min(i, clients % processes);
        const calls = Math.round(totalCalls * (before + share) / clients) - Math.round(totalCalls * before / clients);
        const child = fork(process.argv[1], [], {
            env: { ...process.env, LOAD_WORKER: '1', LOAD_CLIENTS: String(share), LOAD_CALLS: String(calls),
                LOAD_FIRST_INDEX: String(firstIndex) },
            stdio: ['ignore', 'inherit', 'inherit', 'ipc'],
        });
        firstIndex += calls;
        const ready = new Promise((resolve, reject) => {
            child.once('message', resolve);
            child.once('exit', (code) => reject(new Error(`a load process ended early (${code})`)));
        });
        const result = ready.then(() => new Promise((resolve, reject) => {
            child.once('message', resolve);
            child.once('exit', (code) => reject(new Error(`a load process ended early (${code})`)));
        }));
        result.catch(() => {});
        workers.push({ child, ready, result });
    }
    await Promise.all(workers.map((w) => w.ready));
    const serverBefore = threadTicks(serverPid);
    for (const w of workers) w.child.send('go');
    const results = await Promise.all(workers.map((w) => w.result));
    const serverAfter = threadTicks(serverPid);

    const served = [];
    const merged = { clients: 0, refused: 0, failed: 0, mismatched: 0, refusedConnects: 0, failures: {} };
    let started = null;
    let ended = null;
    let busiestClient = 0;
    for (const r of results) {
        busiestClient = Math.max(busiestClient, r.busy);
        for (const v of r.served) served.push(v);
        for (const key of ['clients', 'refused', 'failed', 'mismatched', 'refusedConnects']) merged[key] += r[key];
        for (const [key, count] of Object.entries(r.failures)) merged.failures[key] = (merged.failures[key] ?? 0) + count;
        const s = BigInt(r.started);
        const e = BigInt(r.ended);
        if (started === null || s < started) started = s;
        if (ended === null || e > ended) ended = e;
    }
    const wallMs = Number(ended - started) / 1e6;
    let serverTicks = 0;
    let busiestServerTicks = 0;
    for (const [tid, after] of serverAfter) {
        const spent = after - (serverBefore.get(tid) ?? 0);
        serverTicks += spent;
        busiestServerTicks = Math.max(busiestServerTicks, spent);
    }

    served.sort((a, b) => a - b);
    const at = (list, q) => (list.length ? list[Math.min(list.length - 1, Math.floor(q * list.length))] : null);
    // Every call that was not served counts as slower than any served one.
    const overall = (q) => {
        const attempted = served.length + merged.refused + merged.failed + merged.mismatched;
        const index = Math.min(attempted - 1, Math.floor(q * attempted));
        return index < served.length ? served[index] : null;
    };
    process.stdout.write(JSON.stringify({
        clients: merged.clients,
        processes,
        served: served.length,
        refused: merged.refused,
        failed: merged.failed,
        mismatched: merged.mismatched,
        refusedConnects: merged.refusedConnects,
        p50: at(served, 0.5),
        p99: at(served, 0.99),
        p50All: overall(0.5),
        p99All: overall(0.99),
        wallMs,
        callsPerSecond: served.length / (wallMs / 1000),
        busiestClient,
        serverCpuMsPerCall: serverPid && served.length ? (serverTicks * 1000 / ticksPerSecond) / served.length : null,
        busiestServerThread: serverPid ? busiestServerTicks / ticksPerSecond / (wallMs / 1000) : null,
        failures: merged.failures,
    }) + '\n');
}
