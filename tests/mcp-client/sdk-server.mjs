// The MCP SDK's own server as the peer of bench_mcp_tools_call: McpServer behind
// StreamableHTTPServerTransport in stateless mode with JSON responses (a new server and
// transport per request, as the SDK's stateless example does), offering "list_vms" and
// "get_vm_status" whose texts are read once from the files the benchmark wrote, so both servers
// answer with the same bytes.
//
// Environment: SDK_SERVER_PORT (0 picks a free port), SDK_LIST_TEXT_FILE, SDK_STATUS_TEXT_FILE.
// Prints "listening <port>" once it accepts connections.
import { readFileSync } from 'node:fs';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { createMcpExpressApp } from '@modelcontextprotocol/sdk/server/express.js';
import * as z from 'zod/v4';

const listText = readFileSync(process.env.SDK_LIST_TEXT_FILE, 'utf8');
const statusText = readFileSync(process.env.SDK_STATUS_TEXT_FILE, 'utf8');

function makeServer() {
    const server = new McpServer({ name: 'sdk-peer', version: '1.0.0' });
    server.registerTool('list_vms', { description: 'List every VM.' }, async () => ({
        content: [{ type: 'text', text: listText }],
        isError: false,
    }));
    server.registerTool(
        'get_vm_status',
        { description: 'Status of one VM.', inputSchema: { vm: z.string().describe('A VM name or UUID') } },
        async () => ({ content: [{ type: 'text', text: statusText }], isError: false }),
    );
    return server;
}

const app = createMcpExpressApp();
app.post('/mcp', async (req, res) => {
    const server = makeServer();
    try {
        const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
        await server.connect(transport);
        await transport.handleRequest(req, res, req.body);
        res.on('close', () => {
            transport.close();
            server.close();
        });
    } catch (error) {
        if (!res.headersSent)
            res.status(500).json({ jsonrpc: '2.0', error: { code: -32603, message: 'Internal server error' }, id: null });
    }
});
const notAllowed = (req, res) => {
    res.writeHead(405).end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message: 'Method not allowed.' }, id: null }));
};
app.get('/mcp', notAllowed);
app.delete('/mcp', notAllowed);

const listener = app.listen(Number(process.env.SDK_SERVER_PORT ?? 0), '127.0.0.1', (error) => {
    if (error) {
        console.error('the SDK server could not listen:', error);
        process.exit(1);
    }
    process.stdout.write(`listening ${listener.address().port}\n`);
});
