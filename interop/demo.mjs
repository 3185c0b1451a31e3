// A short, visible session: the SDK's stdio client drives corvane-mcp, which forwards to
// the endpoint at CORVANE_MCP_URL, and every message between client and bridge is shown.
// Started by scripts/demo, which also starts the endpoint:
//
//   CORVANE_MCP_URL=... CORVANE_MCP_KEY=... node interop/demo.mjs path/to/corvane-mcp
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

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

function step(title) {
  console.log(`\n== ${title}`);
}

const transport = new StdioClientTransport({
  command: bridge_path,
  args: [],
  env: { CORVANE_MCP_URL: process.env.CORVANE_MCP_URL ?? '', CORVANE_MCP_KEY: process.env.CORVANE_MCP_KEY ?? '' },
});
// Show each message on its way in and out: the client installs its handler when it
// connects, so the wrapper sits in front of whatever handler is set.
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

const client = new Client({ name: 'corvane-demo', version: '1.0.0' });
let failed = false;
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
} catch (error) {
  failed = true;
  console.error(`demo failed: ${error.message}`);
} finally {
  step('end of input: the bridge writes what is still in flight, then exits');
  const pid = transport.pid;
  const closing = performance.now();
  await client.close();
  let still_there = false;
  try {
    if (pid !== null) still_there = process.kill(pid, 'SIGKILL');
  } catch {
    // gone already, as it should be
  }
  if (still_there) console.log('   the bridge did not end with its input: killed');
  else console.log(`   the bridge ended ${Math.round(performance.now() - closing)} ms after its input closed`);
}
process.exit(failed ? 1 : 0);
