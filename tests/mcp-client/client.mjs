// A real MCP client for Halvane's automation server, built from the reference SDK: it connects
// over Streamable HTTP with the token as a bearer header, lists the tools (the SDK validates
// every entry and schema), calls a few of them and prints one JSON report on standard output.
//
// Environment: HALVANE_MCP_URL (http://127.0.0.1:<port>/mcp), HALVANE_MCP_TOKEN, and
// HALVANE_MCP_CALLS, a JSON array of [name, arguments] pairs to call in order.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const url = new URL(process.env.HALVANE_MCP_URL);
const token = process.env.HALVANE_MCP_TOKEN ?? '';
const calls = JSON.parse(process.env.HALVANE_MCP_CALLS ?? '[]');

const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: 'halvane-sdk-test', version: '1.0.0' });

const report = {};
try {
    await client.connect(transport);
    report.serverVersion = client.getServerVersion();
    report.instructionsLength = (client.getInstructions() ?? '').length;
    report.protocolVersion = transport.protocolVersion ?? null;
    await client.ping();
    const listed = await client.listTools();
    report.tools = listed.tools.map((tool) => tool.name);
    report.results = [];
    for (const [name, args] of calls) {
        const result = await client.callTool({ name, arguments: args });
        const first = result.content?.[0];
        const entry = { name, isError: result.isError === true, text: first?.text ?? null };
        if (first?.type === 'image')
            Object.assign(entry, { type: first.type, mimeType: first.mimeType });
        report.results.push(entry);
    }
    await client.close();
} catch (error) {
    report.error = String(error?.message ?? error);
    report.code = error?.code ?? null;
}
process.stdout.write(JSON.stringify(report) + '\n');
