// Streamable HTTP endpoints of both MCP revisions, standing in for the browser on
// loopback:
//
//   '2026'  2026-07-28 only (the TypeScript SDK 2.x); a 2025-11-25 request is refused
//           with -32022 and the versions it supports
//   'dual'  2026-07-28 and, for requests without the per-request _meta, 2025-11-25
//           (the SDK 2.x's own stateless fallback)
//   '2025'  2025-11-25 only, with sessions (the SDK 1.x endpoint of server.mjs)
//
// Each has the tools echo and weather; the 2025 one also those of server.mjs.
//
// Every endpoint records the head and body of each request it gets, and the 2.x ones
// also each subscriptions/listen stream they open and when it closes.
import { createServer } from 'node:http';
import { Readable } from 'node:stream';
import { McpServer, createMcpHandler } from '@modelcontextprotocol/server';
import { z } from 'zod';
import { read_body, start_server } from './server.mjs';

export const REVISION_2026 = '2026-07-28';
export const REVISION_2025 = '2025-11-25';

// The tool whose argument `region` also travels as the header Mcp-Param-Region on
// 2026-07-28; `server` is an McpServer of either SDK, whose registerTool takes the
// same arguments.
export function register_weather(server) {
  server.registerTool(
    'weather',
    {
      description: 'Answers with the region it was asked for',
      inputSchema: { region: z.string().meta({ 'x-mcp-header': 'Region' }), days: z.number().int().optional() },
    },
    async ({ region }) => ({ content: [{ type: 'text', text: `weather in ${region}` }] }),
  );
}

// One McpServer per request, as createMcpHandler asks.
function make_server() {
  const server = new McpServer({ name: 'corvane-revisions-endpoint', version: '2.0.0' }, { capabilities: {} });
  server.registerTool(
    'echo',
    { description: 'Answers with its text, unchanged', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }),
  );
  register_weather(server);
  return server;
}

// Node's request as the fetch Request that the 2.x handler takes; its signal aborts when
// the client goes away before the answer ended, which is how the endpoint learns of a
// cancelled stream.
function web_request(req, body, signal) {
  const headers = new Headers();
  for (const [name, value] of Object.entries(req.headers)) {
    if (Array.isArray(value)) for (const one of value) headers.append(name, one);
    else if (value !== undefined) headers.set(name, value);
  }
  const has_body = req.method !== 'GET' && req.method !== 'HEAD';
  return new Request(`http://${req.headers.host ?? 'localhost'}${req.url}`, {
    method: req.method,
    headers,
    body: has_body ? body : undefined,
    signal,
  });
}

async function start_sdk2_endpoint({ legacy, key, host = '127.0.0.1' }) {
  const handler = createMcpHandler(make_server, { legacy });
  const seen = [];
  const listens = []; // { id, open, closed: Promise } per subscriptions/listen stream
  const sockets = new Set();

  const http_server = createServer(async (req, res) => {
    const body = await read_body(req);
    let message;
    try {
      message = body.length > 0 ? JSON.parse(body.toString('utf8')) : undefined;
    } catch {
      message = undefined;
    }
    if (req.headers.authorization !== `Bearer ${key}`) {
      res.writeHead(401, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32001, message: 'Unauthorized' } }));
      return;
    }
    seen.push({ method: req.method, headers: { ...req.headers }, message });

    const abort = new AbortController();
    let listen;
    if (message?.method === 'subscriptions/listen') {
      let closed;
      listen = { id: message.id, open: true, closed: new Promise((resolve) => (closed = resolve)) };
      listen.close = () => {
        listen.open = false;
        closed();
      };
      listens.push(listen);
    }
    res.on('close', () => {
      if (!res.writableFinished) abort.abort();
      listen?.close();
    });

    try {
      const response = await handler.fetch(web_request(req, body, abort.signal));
      res.writeHead(response.status, Object.fromEntries(response.headers));
      if (response.body === null) {
        res.end();
        return;
      }
      Readable.fromWeb(response.body)
        .on('error', () => res.destroy())
        .pipe(res);
    } catch (error) {
      if (!res.headersSent) {
        res.writeHead(500, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32603, message: String(error) } }));
      } else {
        res.destroy();
      }
    }
  });
  http_server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    http_server.once('error', reject);
    http_server.listen(0, host, resolve);
  });
  return {
    url: `http://${host}:${http_server.address().port}/mcp`,
    seen,
    listens,
    // Publishes notifications/tools/list_changed on every open listen stream.
    tools_changed: () => handler.notify.toolsChanged(),
    async close() {
      await handler.close();
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => http_server.close(() => resolve()));
    },
  };
}

// Starts the endpoint of the given revisions ('2026', 'dual' or '2025') on loopback.
export async function start_endpoint(revisions, { key = '' } = {}) {
  if (revisions === '2026') return start_sdk2_endpoint({ legacy: 'reject', key });
  if (revisions === 'dual') return start_sdk2_endpoint({ legacy: 'stateless', key });
  if (revisions === '2025') {
    const server = await start_server({ key, register: register_weather });
    return { url: server.url, seen: server.seen, listens: [], tools_changed() {}, close: () => server.close() };
  }
  throw new Error(`unknown revisions ${revisions}`);
}
