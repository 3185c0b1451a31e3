// A Streamable HTTP MCP endpoint built with the official TypeScript SDK, standing in for
// the browser: stateful sessions, a bearer key check, and a few tools, a prompt and
// resources that exercise the bridge. Imported by the tests and the benchmarks; run
// directly it serves until it is stopped and prints its URL on the first line:
//
//   node interop/server.mjs [--port N] [--key KEY] [--json] [--log]
//
// --log prints one line per request on standard error (never the key).
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import { pathToFileURL } from 'node:url';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The text of the large result: a fixed pattern with multi-byte characters in it, so that
// a lost, doubled or re-encoded chunk shows up as a mismatch and not only as a wrong length.
export function big_text(length) {
  const unit = 'corvane-mcp 0123456789 äöü €✓ ';
  return unit.repeat(Math.ceil(length / unit.length)).slice(0, length);
}

function json_rpc_error(res, status, code, message) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code, message } }));
}

// One McpServer per session, as the SDK's stateful examples do; `register` adds tools of
// the caller's own.
function make_mcp_server(stats, register) {
  const server = new McpServer(
    { name: 'corvane-interop-endpoint', version: '1.0.0' },
    { capabilities: { logging: {} } },
  );

  server.registerTool(
    'echo',
    { description: 'Answers with its text, unchanged', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }),
  );

  server.registerTool(
    'big',
    { description: 'Answers with a text of the given length', inputSchema: { length: z.number().int().min(0) } },
    async ({ length }) => ({ content: [{ type: 'text', text: big_text(length) }] }),
  );

  // Answers after `ms`, or as soon as `together` calls of it are in flight at once, so
  // that a test of overlap ends quickly when the calls overlap and stays bounded when not.
  server.registerTool(
    'slow',
    {
      description: 'Answers after a delay',
      inputSchema: { ms: z.number().int().min(0), together: z.number().int().min(1).optional() },
    },
    async ({ ms, together }) => {
      stats.in_flight += 1;
      stats.max_in_flight = Math.max(stats.max_in_flight, stats.in_flight);
      try {
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, ms);
          if (together !== undefined) {
            stats.waiters.push(() => {
              clearTimeout(timer);
              resolve();
            });
            if (stats.in_flight >= together) stats.release();
          }
        });
      } finally {
        stats.in_flight -= 1;
      }
      return { content: [{ type: 'text', text: together === undefined ? `slept ${ms} ms` : 'released' }] };
    },
  );

  server.registerTool(
    'progress',
    {
      description: 'Sends progress and log notifications, spaced in time, then answers',
      inputSchema: { steps: z.number().int().min(1), interval_ms: z.number().int().min(0) },
    },
    async ({ steps, interval_ms }, extra) => {
      const token = extra._meta?.progressToken;
      for (let step = 1; step <= steps; step++) {
        if (token !== undefined) {
          await extra.sendNotification({
            method: 'notifications/progress',
            params: { progressToken: token, progress: step, total: steps, message: `step ${step} of ${steps}` },
          });
        }
        await extra.sendNotification({
          method: 'notifications/message',
          params: { level: 'info', logger: 'progress', data: `step ${step}` },
        });
        await sleep(interval_ms);
      }
      stats.last_result_at = performance.now();
      return { content: [{ type: 'text', text: `done after ${steps} steps` }] };
    },
  );

  server.registerTool(
    'fail',
    { description: 'Always fails', inputSchema: {} },
    async () => {
      throw new Error('this tool always fails');
    },
  );

  server.registerPrompt(
    'greet',
    { description: 'Greets someone', argsSchema: { name: z.string() } },
    ({ name }) => ({
      messages: [{ role: 'user', content: { type: 'text', text: `Say hello to ${name}.` } }],
    }),
  );

  server.registerResource(
    'readme',
    'corvane://notes/readme',
    { description: 'A short note', mimeType: 'text/plain' },
    async (uri) => ({ contents: [{ uri: uri.href, mimeType: 'text/plain', text: 'Notes of the interop endpoint.' }] }),
  );

  server.registerResource(
    'status',
    'corvane://status.json',
    { description: 'The endpoint status', mimeType: 'application/json' },
    async (uri) => ({
      contents: [{ uri: uri.href, mimeType: 'application/json', text: JSON.stringify({ running: true }) }],
    }),
  );

  register?.(server);
  return server;
}

// The whole body of a request.
export function read_body(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// Starts the endpoint on loopback and resolves once it listens.
//   key:           the bearer key it accepts; anything else is answered 401
//   json_response: answer with one JSON body instead of an event stream
//   on_request:    called with { method, headers, body } for every request, after the key check
//   register:      called with each session's McpServer, to add tools
export async function start_server({
  host = '127.0.0.1',
  port = 0,
  key = '',
  json_response = false,
  on_request,
  register,
} = {}) {
  const sessions = new Map(); // mcp-session-id -> transport
  const seen = []; // { method, headers, message, answered } of every request that passed the key check
  const stats = {
    in_flight: 0,
    max_in_flight: 0,
    last_result_at: 0,
    requests: 0,
    waiters: [],
    release() {
      for (const wake of this.waiters.splice(0)) wake();
    },
  };

  const http_server = createServer(async (req, res) => {
    try {
      if (req.headers.authorization !== `Bearer ${key}`) {
        await read_body(req);
        json_rpc_error(res, 401, -32001, 'Unauthorized');
        return;
      }
      const body = req.method === 'POST' ? await read_body(req) : Buffer.alloc(0);
      let message;
      if (body.length > 0) {
        try {
          message = JSON.parse(body.toString('utf8'));
        } catch {
          json_rpc_error(res, 400, -32700, 'Parse error');
          return;
        }
      }
      stats.requests += 1;
      const record = { method: req.method, headers: { ...req.headers }, message };
      res.on('finish', () => {
        record.answered = true;
      });
      seen.push(record);
      on_request?.(record);

      const session_id = req.headers['mcp-session-id'];
      let transport = session_id !== undefined ? sessions.get(session_id) : undefined;
      if (transport === undefined) {
        if (session_id !== undefined) {
          json_rpc_error(res, 404, -32001, 'Session not found');
          return;
        }
        if (req.method !== 'POST' || !isInitializeRequest(message)) {
          json_rpc_error(res, 400, -32000, 'Bad Request: no valid session id');
          return;
        }
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          enableJsonResponse: json_response,
          onsessioninitialized: (id) => sessions.set(id, transport),
        });
        transport.onclose = () => {
          if (transport.sessionId !== undefined) sessions.delete(transport.sessionId);
        };
        await make_mcp_server(stats, register).connect(transport);
      }
      await transport.handleRequest(req, res, message);
    } catch (error) {
      if (!res.headersSent) json_rpc_error(res, 500, -32603, String(error));
      else res.end();
    }
  });
  http_server.keepAliveTimeout = 30_000;

  await new Promise((resolve, reject) => {
    http_server.once('error', reject);
    http_server.listen(port, host, resolve);
  });
  const actual_port = http_server.address().port;
  const url_host = host.includes(':') ? `[${host}]` : host;

  return {
    url: `http://${url_host}:${actual_port}/mcp`,
    port: actual_port,
    seen,
    stats,
    sessions,
    // Stops listening and drops every open connection, so that the next request fails.
    async close() {
      for (const transport of sessions.values()) await transport.close().catch(() => {});
      http_server.closeAllConnections();
      await new Promise((resolve) => http_server.close(() => resolve()));
    },
  };
}

function log_request({ method, headers, message }) {
  const what = message?.method ?? (message?.id !== undefined ? `answer to ${message.id}` : '');
  const session = headers['mcp-session-id'];
  const version = headers['mcp-protocol-version'];
  const parts = [`endpoint got ${method} ${what}`];
  if (session !== undefined) parts.push(`session ${session.slice(0, 8)}…`);
  if (version !== undefined) parts.push(`version ${version}`);
  console.error(`  ${parts.join(', ')}`);
}

function parse_args(argv) {
  const options = { port: 0, key: '', json_response: false, log: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--port') options.port = Number(argv[++i]);
    else if (arg === '--key') options.key = argv[++i] ?? '';
    else if (arg === '--json') options.json_response = true;
    else if (arg === '--log') options.log = true;
    else {
      console.error(`unknown argument: ${arg}`);
      process.exit(2);
    }
  }
  return options;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const options = parse_args(process.argv.slice(2));
  if (options.log) options.on_request = log_request;
  const server = await start_server(options);
  console.log(server.url);
  const stop = async () => {
    await server.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
