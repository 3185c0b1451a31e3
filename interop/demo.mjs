// Two short, visible sessions, one of each MCP revision, and every message between client
// and bridge shown. First the SDK 1.x's stdio client drives corvane-mcp in a 2025-11-25
// session with the endpoint at CORVANE_MCP_URL, which scripts/demo starts; then the SDK
// 2.x's client drives a second corvane-mcp in a 2026-07-28 session with an endpoint of
// that revision that this script starts itself:
//
//   CORVANE_MCP_URL=... CORVANE_MCP_KEY=... node interop/demo.mjs path/to/corvane-mcp
import { Client as Client2 } from '@modelcontextprotocol/client';
import { StdioClientTransport as Stdio2 } from '@modelcontextprotocol/client/stdio';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { start_endpoint } from './endpoints.mjs';

const bridge_path = process.argv[2];
if (!bridge_path) {
  console.error('usage: node interop/demo.mjs path/to/corvane-mcp');
  process.exit(2);
}
const started = performance.now();
const CALL = { timeout: 30_000 };

// Long strings are cut to their start and their length, so that a 2 MB result is one line.
function shorten(value) {
  if (typeof value === 'string') {
    return value.length > 60 ? `${value.slice(0, 40)}… (${value.length.toLocaleString('en')} characters)` : value;
  }
  if (Array.isArray(value)) return value.map(shorten);
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, shorten(v)]));
  }
  return value;
}

// One line per message: its kind, id and method first, then the rest, cut to fit a line.
function show(arrow, message) {
  const seconds = ((performance.now() - started) / 1000).toFixed(3).padStart(7);
  const { jsonrpc, id, method, ...rest } = message;
  let head;
  if (method !== undefined && id !== undefined) head = `request ${id} ${method}`;
  else if (method !== undefined) head = method;
  else head = `answer ${id}`;
  let text = `${head} ${JSON.stringify(shorten(rest))}`;
  if (text.length > 130) text = `${text.slice(0, 129)}…`;
  console.log(`${seconds}s ${arrow} ${text}`);
}

// A wait that can't hang the demo.
function within(promise, what, ms = 30_000) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function step(title) {
  console.log(`\n== ${title}`);
}

// Shows each message on its way in and out: the client installs its handler when it
// connects, so the wrapper sits in front of whatever handler is set.
function watch(transport) {
  const send = transport.send.bind(transport);
  transport.send = async (message) => {
    show('agent  → bridge', message);
    return send(message);
  };
  let handler;
  Object.defineProperty(transport, 'onmessage', {
    get: () =>
      handler &&
      ((message, extra) => {
        show('bridge → agent ', message);
        handler(message, extra);
      }),
    set: (h) => {
      handler = h;
    },
  });
  return transport;
}

// Closes the client, which ends the bridge's input, and says how soon the bridge ended.
async function close(client, transport) {
  step('end of input: the bridge writes what is still in flight, then exits');
  const pid = transport.pid;
  const closing = performance.now();
  await client.close();
  let still_there = false;
  try {
    if (pid !== null && pid !== undefined) still_there = process.kill(pid, 'SIGKILL');
  } catch {
    // gone already, as it should be
  }
  if (still_there) console.log('   the bridge did not end with its input: killed');
  else console.log(`   the bridge ended ${Math.round(performance.now() - closing)} ms after its input closed`);
}

function bridge_env(url, key) {
  return { CORVANE_MCP_URL: url ?? '', CORVANE_MCP_KEY: key ?? '' };
}

// The 2025-11-25 session, with the endpoint scripts/demo started.
async function session_2025() {
  console.log('\n### a 2025-11-25 session: initialize, then every message in its session');
  const transport = watch(
    new StdioClientTransport({
      command: bridge_path,
      args: [],
      env: bridge_env(process.env.CORVANE_MCP_URL, process.env.CORVANE_MCP_KEY),
    }),
  );
  const client = new Client({ name: 'corvane-demo', version: '1.0.0' });
  try {
    step('initialize: the bridge waits for this one before it reads on');
    await client.connect(transport, CALL);
    const server = client.getServerVersion();
    console.log(`   connected to ${server.name} ${server.version} through corvane-mcp (pid ${transport.pid})`);

    step('tools/list');
    const { tools } = await client.listTools(undefined, CALL);
    console.log(`   tools: ${tools.map((t) => t.name).join(', ')}`);

    step('a call that reports progress: each notification arrives while the call runs');
    const result = await client.callTool({ name: 'progress', arguments: { steps: 4, interval_ms: 250 } }, undefined, {
      ...CALL,
      onprogress: (p) => console.log(`   progress ${p.progress}/${p.total}: ${p.message}`),
    });
    console.log(`   result: ${result.content[0].text}`);

    step('a large result: 2,000,000 characters in one line');
    const big = await client.callTool({ name: 'big', arguments: { length: 2_000_000 } }, undefined, CALL);
    const text = big.content[0].text;
    console.log(`   got ${text.length.toLocaleString('en')} characters, ${Buffer.byteLength(text).toLocaleString('en')} bytes`);

    step('echo with Unicode and line breaks');
    const echo = await client.callTool({ name: 'echo', arguments: { text: 'Grüße 🦊 "quoted"\nline two' } }, undefined, CALL);
    console.log(`   echoed: ${JSON.stringify(echo.content[0].text)}`);
  } finally {
    await close(client, transport);
  }
}

// The SDK probes the base class's transport with server/discover on a second process of
// its own; through a class of ours it probes in place, where the demo shows the probe.
class ShownStdio extends Stdio2 {}

// The 2026-07-28 session, with an endpoint of that revision started here: each message
// says its own version, and no session is kept.
async function session_2026() {
  console.log('\n### a 2026-07-28 session: every message carries its version, no session is kept');
  const key = process.env.CORVANE_MCP_KEY ?? '';
  const endpoint = await start_endpoint('2026', { key });
  const transport = watch(new ShownStdio({ command: bridge_path, args: [], env: bridge_env(endpoint.url, key) }));
  const client = new Client2({ name: 'corvane-demo', version: '2.0.0' }, { versionNegotiation: { mode: 'auto' } });
  try {
    step('server/discover: the client learns the revisions the endpoint speaks');
    await client.connect(transport, CALL);
    console.log(`   settled on ${client.getNegotiatedProtocolVersion()} through corvane-mcp (pid ${transport.pid})`);

    step('tools/list: the bridge learns which arguments travel as headers');
    const { tools } = await client.listTools(undefined, CALL);
    console.log(`   tools: ${tools.map((t) => t.name).join(', ')}`);

    step('a call whose marked argument also goes as a header');
    const weather = await client.callTool({ name: 'weather', arguments: { region: 'Zürich' } }, undefined, CALL);
    console.log(`   result: ${weather.content[0].text}`);
    const seen = endpoint.seen.findLast((r) => r.message?.method === 'tools/call');
    for (const [name, value] of Object.entries(seen?.headers ?? {})) {
      if (name.startsWith('mcp-')) console.log(`   endpoint got header ${name}: ${value}`);
    }

    step('subscriptions/listen: a change is delivered, then the agent cancels');
    const changed = new Promise((resolve) => {
      client.setNotificationHandler('notifications/tools/list_changed', (n) => resolve(n.method));
    });
    const subscription = await client.listen({ toolsListChanged: true }, CALL);
    const stream = endpoint.listens.at(-1);
    endpoint.tools_changed();
    console.log(`   delivered: ${await within(changed, 'no notifications/tools/list_changed arrived')}`);
    await subscription.close();
    await within(subscription.closed, 'the subscription did not end');
    if (stream) await within(stream.closed, 'the endpoint did not see the listen stream end');
    console.log('   the endpoint saw the listen stream end');
  } finally {
    await close(client, transport);
    await endpoint.close();
  }
}

let failed = false;
try {
  await session_2025();
  await session_2026();
} catch (error) {
  failed = true;
  console.error(`demo failed: ${error.message}`);
}
process.exit(failed ? 1 : 0);
