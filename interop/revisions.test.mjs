// Agents of both MCP revisions through corvane-mcp, against endpoints of either or both:
// each pairing of a client and an endpoint is run first straight over HTTP, which shows
// what it does, and then through the bridge, which must do the same. Run by CTest:
//
//   CORVANE_MCP=path/to/corvane-mcp node --test revisions.test.mjs
//
// Clients: the TypeScript SDK 2.x pinned to 2026-07-28; the same negotiating (it asks
// server/discover and falls back to initialize); the SDK 1.x, which speaks 2025-11-25.
// Endpoints: see endpoints.mjs.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, describe, test } from 'node:test';
import { Client as Client2, StreamableHTTPClientTransport as Http2 } from '@modelcontextprotocol/client';
import { StdioClientTransport as Stdio2 } from '@modelcontextprotocol/client/stdio';
import { Client as Client1 } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as Stdio1 } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport as Http1 } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { bridge_env } from './bridge-env.mjs';
import { REVISION_2025, REVISION_2026, start_endpoint } from './endpoints.mjs';

const BRIDGE = process.env.CORVANE_MCP;
if (!BRIDGE) throw new Error('set CORVANE_MCP to the corvane-mcp binary');

const KEY = 'revisions-key-41c9';
// Generous bounds: CI may run this on two cores under a sanitizer.
const TEST_MS = 120_000;
const WAIT_MS = 30_000;
const CALL = { timeout: 30_000 };

const ECHO_TEXT = 'Grüße, 世界 — "quoted"\nand a second line';
const REGION = 'Zürich';

const CLIENTS = {
  '2026-07-28': { sdk: 2, negotiation: { mode: { pin: REVISION_2026 } } },
  negotiating: { sdk: 2, negotiation: { mode: 'auto' } },
  '2025-11-25': { sdk: 1 },
};

// What each pairing does, as established straight over HTTP: the revision it settles on,
// or how the connection is refused.
const PAIRINGS = [
  { client: '2026-07-28', endpoint: '2026', expect: { version: REVISION_2026 } },
  { client: '2026-07-28', endpoint: 'dual', expect: { version: REVISION_2026 } },
  { client: '2026-07-28', endpoint: '2025', expect: { refused: { code: 'ERA_NEGOTIATION_FAILED' } } },
  { client: 'negotiating', endpoint: '2026', expect: { version: REVISION_2026 } },
  { client: 'negotiating', endpoint: 'dual', expect: { version: REVISION_2026 } },
  { client: 'negotiating', endpoint: '2025', expect: { version: REVISION_2025 } },
  {
    client: '2025-11-25',
    endpoint: '2026',
    expect: { refused: { code: -32022, supported: [REVISION_2026], requested: REVISION_2025 } },
  },
  { client: '2025-11-25', endpoint: 'dual', expect: { version: REVISION_2025 } },
  { client: '2025-11-25', endpoint: '2025', expect: { version: REVISION_2025 } },
];

function within(promise, what, ms = WAIT_MS) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// One client of the given kind, straight over HTTP or through a bridge it starts.
function make_client(kind, url, path) {
  const { sdk, negotiation } = CLIENTS[kind];
  const info = { name: `revisions-${kind}`, version: '1.0.0' };
  const http_options = { requestInit: { headers: { Authorization: `Bearer ${KEY}` } } };
  const stdio_options = { command: BRIDGE, args: [], env: bridge_env(url, KEY), stderr: 'pipe' };
  if (sdk === 2) {
    const client = new Client2(info, { versionNegotiation: negotiation });
    const transport = path === 'http' ? new Http2(new URL(url), http_options) : new Stdio2(stdio_options);
    return { client, transport, version: () => client.getNegotiatedProtocolVersion() };
  }
  const client = new Client1(info);
  const transport = path === 'http' ? new Http1(new URL(url), http_options) : new Stdio1(stdio_options);
  // The 1.x client hands the negotiated version to its transport; keep it for the outcome.
  let version;
  const set = transport.setProtocolVersion?.bind(transport);
  transport.setProtocolVersion = (value) => {
    version = value;
    set?.(value);
  };
  return { client, transport, version: () => version };
}

// The JSON-RPC error in a refusal, however the SDK hands it over: in the text of the HTTP
// answer that carried it, or as the error itself (an error reply over stdio). Anything
// else by the SDK's own code for it.
function refusal(error) {
  const json_rpc = (code, data) => {
    const refused = { code };
    if (data?.supported !== undefined) refused.supported = data.supported;
    if (data?.requested !== undefined) refused.requested = data.requested;
    return refused;
  };
  const text = error.data?.text ?? error.message?.match(/\{.*\}/s)?.[0];
  try {
    const body = JSON.parse(text);
    if (typeof body?.error?.code === 'number') return json_rpc(body.error.code, body.error.data);
  } catch {
    // not an answer with a JSON-RPC error in it
  }
  if (typeof error.code === 'number' && error.code < 0) return json_rpc(error.code, error.data);
  return { code: error.code };
}

// The MCP headers the endpoint got with a request; a session id only as being there.
function mcp_headers(record) {
  const headers = {};
  for (const [name, value] of Object.entries(record.headers)) {
    if (name.startsWith('mcp-')) headers[name] = name === 'mcp-session-id' ? '(a session)' : value;
  }
  return headers;
}

// Opens subscriptions/listen for tool list changes, has the endpoint change its tools,
// then cancels: the change must arrive and the endpoint must see its stream end.
async function listen_once(client, endpoint) {
  const changed = new Promise((resolve) => {
    client.setNotificationHandler('notifications/tools/list_changed', (notification) => resolve(notification.method));
  });
  const subscription = await client.listen({ toolsListChanged: true }, CALL);
  const stream = endpoint.listens.at(-1);
  endpoint.tools_changed();
  const delivered = await within(changed, 'no notifications/tools/list_changed arrived');
  await subscription.close();
  const ended = await within(subscription.closed, 'the subscription did not end');
  await within(stream.closed, 'the endpoint did not see the listen stream end');
  return { filter: subscription.honoredFilter, delivered, ended };
}

// Runs one pairing on one path ('http' or 'bridge') and gives what it came to: the
// revision, the answers, the MCP headers of a tools/call, the listen stream; or the
// refusal.
async function run_pairing({ client: kind, endpoint: revisions }, path) {
  const endpoint = await start_endpoint(revisions, { key: KEY });
  const { client, transport, version } = make_client(kind, endpoint.url, path);
  const stderr = [];
  transport.stderr?.on('data', (chunk) => stderr.push(chunk));
  try {
    try {
      await client.connect(transport, CALL);
    } catch (error) {
      return { refused: refusal(error) };
    }
    const outcome = { version: version() };
    const { tools } = await client.listTools(undefined, CALL);
    outcome.tools = tools.map((tool) => tool.name).sort();
    const echo = await client.callTool({ name: 'echo', arguments: { text: ECHO_TEXT } }, undefined, CALL);
    outcome.echo = echo.content;
    const weather = await client.callTool({ name: 'weather', arguments: { region: REGION } }, undefined, CALL);
    outcome.weather = weather.content;
    const call = endpoint.seen.findLast((r) => r.message?.method === 'tools/call' && r.message.params?.name === 'weather');
    outcome.weather_headers = mcp_headers(call);
    if (outcome.version === REVISION_2026) outcome.listen = await listen_once(client, endpoint);
    return outcome;
  } finally {
    await client.close().catch(() => {});
    await endpoint.close();
    if (path === 'bridge') assert.equal(Buffer.concat(stderr).toString('utf8'), '', 'the bridge wrote on standard error');
  }
}

const name = (pairing) => `a ${pairing.client} client with a ${pairing.endpoint} endpoint`;
const straight = new Map(); // pairing -> its outcome straight over HTTP

describe('straight over HTTP', () => {
  for (const pairing of PAIRINGS) {
    test(name(pairing), { timeout: TEST_MS }, async () => {
      const outcome = await run_pairing(pairing, 'http');
      straight.set(pairing, outcome);
      if (pairing.expect.refused) {
        assert.deepEqual(outcome, { refused: pairing.expect.refused });
        return;
      }
      assert.equal(outcome.version, pairing.expect.version);
      assert.deepEqual(outcome.echo, [{ type: 'text', text: ECHO_TEXT }]);
      assert.deepEqual(outcome.weather, [{ type: 'text', text: `weather in ${REGION}` }]);
      if (outcome.version === REVISION_2026) {
        assert.deepEqual(outcome.weather_headers, {
          'mcp-protocol-version': REVISION_2026,
          'mcp-method': 'tools/call',
          'mcp-name': 'weather',
          'mcp-param-region': '=?base64?WsO8cmljaA==?=',
        });
        assert.deepEqual(outcome.listen, {
          filter: { toolsListChanged: true },
          delivered: 'notifications/tools/list_changed',
          ended: 'local',
        });
      } else {
        assert.equal(outcome.weather_headers['mcp-protocol-version'], REVISION_2025);
        assert.equal(outcome.weather_headers['mcp-method'], undefined);
      }
    });
  }
});

describe('through corvane-mcp', () => {
  for (const pairing of PAIRINGS) {
    test(name(pairing), { timeout: TEST_MS }, async () => {
      assert.ok(straight.has(pairing), 'the pairing failed straight over HTTP');
      assert.deepEqual(await run_pairing(pairing, 'bridge'), straight.get(pairing));
    });
  }
});

const children = new Set();
after(() => {
  for (const child of children) child.kill('SIGKILL');
});

// Without an SDK client, which would end the bridge itself: the agent's input ends while a
// listen stream is open, and the bridge ends it and exits on its own.
test('at end of input an open listen stream is ended and the bridge exits', { timeout: TEST_MS }, async () => {
  const endpoint = await start_endpoint('2026', { key: KEY });
  const child = spawn(BRIDGE, [], { env: bridge_env(endpoint.url, KEY), stdio: ['pipe', 'pipe', 'pipe'] });
  children.add(child);
  try {
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    let output = '';
    const acknowledged = new Promise((resolve, reject) => {
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (chunk) => {
        output += chunk;
        if (output.includes('notifications/subscriptions/acknowledged')) resolve();
        else if (output.includes('"error"')) reject(new Error(`the listen request was refused: ${output}`));
      });
    });
    const meta = {
      'io.modelcontextprotocol/protocolVersion': REVISION_2026,
      'io.modelcontextprotocol/clientInfo': { name: 'raw', version: '1' },
      'io.modelcontextprotocol/clientCapabilities': {},
    };
    const request = {
      jsonrpc: '2.0',
      id: 1,
      method: 'subscriptions/listen',
      params: { _meta: meta, notifications: { toolsListChanged: true } },
    };
    child.stdin.write(`${JSON.stringify(request)}\n`);
    await within(acknowledged, 'the listen stream was not acknowledged');
    child.stdin.end();
    assert.deepEqual(await within(exited, 'the bridge did not exit'), { code: 0, signal: null });
    await within(endpoint.listens[0].closed, 'the endpoint did not see the listen stream end');
  } finally {
    child.kill('SIGKILL');
    children.delete(child);
    await endpoint.close();
  }
});
