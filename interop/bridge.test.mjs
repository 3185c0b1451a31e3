// corvane-mcp between the official MCP TypeScript SDK's stdio client and a Streamable
// HTTP endpoint built with the same SDK, on loopback. Run by CTest:
//
//   CORVANE_MCP=path/to/corvane-mcp INTEROP_ANSWER_MODE=events|json node --test bridge.test.mjs
//
// "events" answers every POST with an event stream, "json" with one JSON body.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION, LoggingMessageNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { bridge_env } from './bridge-env.mjs';
import { big_text, start_server } from './server.mjs';

const BRIDGE = process.env.CORVANE_MCP;
const MODE = process.env.INTEROP_ANSWER_MODE ?? 'events';
if (!BRIDGE) throw new Error('set CORVANE_MCP to the corvane-mcp binary');
if (MODE !== 'events' && MODE !== 'json') throw new Error(`unknown INTEROP_ANSWER_MODE ${MODE}`);

const KEY = 'interop-key-7f3a';
// Generous bounds: CI may run this on two cores under a sanitizer.
const TEST_MS = 120_000;
const CALL = { timeout: 60_000 };

const TRANSPORT_FAILURE = "Corvane isn't running on this computer: start Corvane and try again.";
const REJECTED_KEY =
  "Corvane doesn't know this key any more: connect Claude again in Corvane \u2192 Settings \u2192 AI agents.";

const peers = new Set(); // every bridge started, ended in after() if a test left it running

// Starts corvane-mcp under the SDK's Client and runs the initialisation through it.
async function connect_bridge(url, key = KEY) {
  const transport = new StdioClientTransport({ command: BRIDGE, args: [], env: bridge_env(url, key), stderr: 'pipe' });
  const stderr = [];
  transport.stderr?.on('data', (chunk) => stderr.push(chunk));
  const peer = { transport, client: new Client({ name: 'interop-test', version: '1.0.0' }), logs: [], stderr };
  // The client hands the negotiated version to transports that want it; keep it for the checks.
  transport.setProtocolVersion = (version) => {
    peer.protocol_version = version;
  };
  peer.client.setNotificationHandler(LoggingMessageNotificationSchema, (notification) => {
    peer.logs.push(notification.params);
  });
  peers.add(peer);
  try {
    await peer.client.connect(transport, CALL);
  } catch (error) {
    await end_bridge(peer);
    throw error;
  }
  return peer;
}

// Until the endpoint has answered a message by this method; the bridge forwards the
// agent's lines concurrently, so one written earlier may still be on its way.
async function until_answered(endpoint, method) {
  const deadline = Date.now() + 20_000;
  while (!endpoint.seen.some((r) => r.message?.method === method && r.answered)) {
    assert.ok(Date.now() < deadline, `the endpoint never answered ${method}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Closes standard input (the bridge's orderly end); the SDK escalates to signals on the
// child it spawned; whatever is still there is killed by its pid. Gives what the bridge
// wrote on standard error, which is nothing unless it failed (or a sanitizer reported).
async function end_bridge(peer) {
  if (!peers.delete(peer)) return '';
  const pid = peer.transport.pid;
  await peer.client.close().catch(() => {});
  if (pid !== null && alive(pid)) process.kill(pid, 'SIGKILL');
  return Buffer.concat(peer.stderr).toString('utf8');
}

let server;
before(async () => {
  server = await start_server({ key: KEY, json_response: MODE === 'json' });
});
after(async () => {
  for (const peer of [...peers]) await end_bridge(peer);
  await server?.close();
});

test(`${MODE}: initialize negotiates the version; later requests carry it and the session id`, { timeout: TEST_MS }, async () => {
  const first = server.seen.length;
  const peer = await connect_bridge(server.url);
  try {
    assert.equal(peer.protocol_version, LATEST_PROTOCOL_VERSION);
    assert.equal(peer.client.getServerVersion()?.name, 'corvane-interop-endpoint');
    await peer.client.listTools(undefined, CALL);
    await until_answered(server, 'notifications/initialized');

    const requests = server.seen.slice(first);
    const [initialize, ...later] = requests;
    assert.equal(initialize.message.method, 'initialize');
    assert.equal(initialize.headers['mcp-session-id'], undefined);
    assert.equal(initialize.headers['mcp-protocol-version'], undefined);
    // Both go out at once, each on its own thread: their order at the endpoint is free.
    assert.deepEqual(later.map((r) => r.message.method).sort(), ['notifications/initialized', 'tools/list']);
    const session_id = later[0].headers['mcp-session-id'];
    assert.ok(server.sessions.has(session_id), `unknown session id ${session_id}`);
    for (const request of requests) {
      assert.equal(request.method, 'POST');
      assert.equal(request.headers.authorization, `Bearer ${KEY}`);
      assert.equal(request.headers['content-type'], 'application/json');
      assert.equal(request.headers.accept, 'application/json, text/event-stream');
    }
    for (const request of later) {
      assert.equal(request.headers['mcp-session-id'], session_id);
      assert.equal(request.headers['mcp-protocol-version'], LATEST_PROTOCOL_VERSION);
    }
    assert.equal(await end_bridge(peer), '');
  } finally {
    await end_bridge(peer);
  }
});

// One bridge for the checks that don't stop the endpoint or need a fresh session.
let shared;
async function bridge() {
  shared ??= await connect_bridge(server.url);
  return shared;
}

test(`${MODE}: tools/list names every tool`, { timeout: TEST_MS }, async () => {
  const { client } = await bridge();
  const { tools } = await client.listTools(undefined, CALL);
  assert.deepEqual(tools.map((t) => t.name).sort(), ['big', 'echo', 'fail', 'progress', 'slow']);
  assert.deepEqual(tools.find((t) => t.name === 'echo').inputSchema.required, ['text']);
});

test(`${MODE}: echo returns its text unchanged`, { timeout: TEST_MS }, async (t) => {
  const { client } = await bridge();
  const cases = {
    'plain ASCII': 'hello',
    'empty': '',
    'Unicode': 'Grüße, 日本語, emoji 🦊🚀, combining e\u0301, RTL \u05e9\u05dc\u05d5\u05dd',
    'line and paragraph separators': 'a\u2028b\u2029c \u2028\u2029',
    'control characters': '\u0000\u0001\u0007\b\t\u000b\f\u001b\u001f\u007f\u0085',
    'line breaks': 'one\ntwo\r\nthree\rfour\n\n',
    'JSON syntax': '{"id":1,"method":"initialize"} "initialize" \\ \\u0041 / ] }',
    'white space only': ' \t\u00a0\u3000',
  };
  for (const [name, text] of Object.entries(cases)) {
    await t.test(name, async () => {
      const result = await client.callTool({ name: 'echo', arguments: { text } }, undefined, CALL);
      assert.deepEqual(result.content, [{ type: 'text', text }]);
    });
  }
});

test(`${MODE}: progress and log notifications arrive while the call runs, none lost`, { timeout: TEST_MS }, async () => {
  const peer = await bridge();
  const steps = 5;
  const progress = [];
  const logs_before = peer.logs.length;
  const result = await peer.client.callTool(
    { name: 'progress', arguments: { steps, interval_ms: 200 } },
    undefined,
    { ...CALL, onprogress: (p) => progress.push({ ...p, at: performance.now() }) },
  );
  assert.deepEqual(result.content, [{ type: 'text', text: `done after ${steps} steps` }]);
  if (MODE === 'json') {
    // A JSON answer holds the response alone: the SDK's endpoint drops notifications
    // that belong to a request answered in this mode, so there is nothing to relay.
    return;
  }
  assert.deepEqual(
    progress.map((p) => [p.progress, p.total]),
    Array.from({ length: steps }, (_, i) => [i + 1, steps]),
  );
  // Each one reached the client before the endpoint even produced the result.
  for (const p of progress) assert.ok(p.at < server.stats.last_result_at, `progress ${p.progress} came late`);
  const logs = peer.logs.slice(logs_before).map((l) => l.data);
  assert.deepEqual(logs, Array.from({ length: steps }, (_, i) => `step ${i + 1}`));
});

test(`${MODE}: 20 slow calls run at the same time`, { timeout: TEST_MS }, async () => {
  const { client } = await bridge();
  const calls = 20;
  server.stats.max_in_flight = 0;
  // Each call waits until all 20 are at the endpoint at once (or 20 s): one at a time,
  // they would each run out the 20 s and the overlap check below would fail.
  const results = await Promise.all(
    Array.from({ length: calls }, () =>
      client.callTool({ name: 'slow', arguments: { ms: 20_000, together: calls } }, undefined, CALL),
    ),
  );
  assert.equal(server.stats.max_in_flight, calls);
  for (const result of results) assert.deepEqual(result.content, [{ type: 'text', text: 'released' }]);
});

test(`${MODE}: a 5 MB result comes back whole`, { timeout: TEST_MS }, async () => {
  const { client } = await bridge();
  const length = 4_500_000;
  const expected = big_text(length);
  assert.ok(Buffer.byteLength(expected) > 5_000_000);
  const result = await client.callTool({ name: 'big', arguments: { length } }, undefined, CALL);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].text.length, length);
  assert.ok(result.content[0].text === expected, 'the large text differs');
});

test(`${MODE}: a failing tool comes back as a tool error`, { timeout: TEST_MS }, async () => {
  const { client } = await bridge();
  const result = await client.callTool({ name: 'fail', arguments: {} }, undefined, CALL);
  assert.equal(result.isError, true);
  assert.match(result.content[0].text, /this tool always fails/);
});

test(`${MODE}: prompts, resources and ping`, { timeout: TEST_MS }, async () => {
  const { client } = await bridge();
  const { prompts } = await client.listPrompts(undefined, CALL);
  assert.deepEqual(prompts.map((p) => p.name), ['greet']);
  const prompt = await client.getPrompt({ name: 'greet', arguments: { name: 'Ada' } }, CALL);
  assert.deepEqual(prompt.messages, [{ role: 'user', content: { type: 'text', text: 'Say hello to Ada.' } }]);

  const { resources } = await client.listResources(undefined, CALL);
  assert.deepEqual(resources.map((r) => r.uri).sort(), ['corvane://notes/readme', 'corvane://status.json']);
  const note = await client.readResource({ uri: 'corvane://notes/readme' }, CALL);
  assert.equal(note.contents[0].text, 'Notes of the interop endpoint.');
  const status = await client.readResource({ uri: 'corvane://status.json' }, CALL);
  assert.deepEqual(JSON.parse(status.contents[0].text), { running: true });

  assert.deepEqual(await client.ping(CALL), {});
});

test(`${MODE}: a stopped endpoint gives the "isn't running" error, not a hang`, { timeout: TEST_MS }, async () => {
  const own = await start_server({ key: KEY, json_response: MODE === 'json' });
  const peer = await connect_bridge(own.url);
  try {
    await peer.client.callTool({ name: 'echo', arguments: { text: 'before' } }, undefined, CALL);
    await until_answered(own, 'notifications/initialized');
    await own.close();
    await assert.rejects(peer.client.callTool({ name: 'echo', arguments: { text: 'after' } }, undefined, CALL), {
      code: -32000,
      message: `MCP error -32000: ${TRANSPORT_FAILURE}`,
    });
    await assert.rejects(peer.client.ping(CALL), { code: -32000 });
    // One line on standard error for each failed call, saying why in technical words.
    const log = (await end_bridge(peer)).split('\n');
    assert.equal(log.length, 3);
    assert.match(log[0], /^corvane-mcp: tools\/call \(id \d+\): no connection: /);
    assert.match(log[1], /^corvane-mcp: ping \(id \d+\): no connection: /);
    assert.equal(log[2], '');
  } finally {
    await end_bridge(peer);
  }
});

// corvane-mcp --check against the SDK's endpoint: every step found, the session closed.
test(`${MODE}: --check finds the endpoint working and closes its session`, { timeout: TEST_MS }, async () => {
  const child = spawn(BRIDGE, ['--check'], { env: bridge_env(server.url, KEY), stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8').on('data', (chunk) => (out += chunk));
  child.stderr.setEncoding('utf8').on('data', (chunk) => (err += chunk));
  const status = await new Promise((resolve) => child.on('close', resolve));
  const lines = out.split('\n');
  assert.equal(status, 0, out);
  assert.equal(err, '');
  assert.equal(lines[0], `endpoint: ${server.url} (from CORVANE_MCP_URL)`);
  assert.match(out, new RegExp(`\ninitialize: 200, protocol ${LATEST_PROTOCOL_VERSION}, server corvane-interop-endpoint 1\\.0\\.0, key accepted, session opened\n`));
  assert.match(out, /\ntools\/list: \d+ tools\n/);
  assert.match(out, /\nsession: closed \(DELETE answered 200\)\n/);
  assert.equal(lines.at(-2), 'result: an agent will work');
  assert.equal(out.includes(KEY), false);
});

test(`${MODE}: a wrong key gives the rejected key message`, { timeout: TEST_MS }, async () => {
  await assert.rejects(connect_bridge(server.url, 'not-the-key'), {
    code: -32000,
    message: `MCP error -32000: ${REJECTED_KEY}`,
  });
});

// Without the SDK client, which would close the bridge's input only after its answers:
// the input ends while two calls are still out, and both answers must still be written.
test(`${MODE}: answers in flight at end of input are written before exit`, { timeout: TEST_MS }, async () => {
  const child = spawn(BRIDGE, [], { env: bridge_env(server.url, KEY), stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  let buffered = '';
  let line_waiter;
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let end;
    while ((end = buffered.indexOf('\n')) >= 0) {
      lines.push(JSON.parse(buffered.slice(0, end)));
      buffered = buffered.slice(end + 1);
      line_waiter?.();
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const killer = setTimeout(() => child.kill('SIGKILL'), 60_000);
  try {
    const send = (message) => child.stdin.write(`${JSON.stringify(message)}\n`);
    send({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: LATEST_PROTOCOL_VERSION, capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
    });
    await Promise.race([
      new Promise((resolve) => {
        line_waiter = () => lines.length > 0 && resolve();
      }),
      exited.then(() => assert.fail('the bridge ended before its first answer')),
    ]);
    assert.equal(lines[0].id, 1);
    assert.equal(lines[0].result.protocolVersion, LATEST_PROTOCOL_VERSION);
    send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    send({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'slow', arguments: { ms: 1000 } } });
    send({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'echo', arguments: { text: 'last' } } });
    child.stdin.end();

    assert.deepEqual(await exited, { code: 0, signal: null });
    assert.equal(buffered, '', 'a partial line was left');
    const answers = new Map(lines.slice(1).map((line) => [line.id, line]));
    assert.deepEqual([...answers.keys()].sort(), [2, 3]);
    assert.deepEqual(answers.get(2).result.content, [{ type: 'text', text: 'slept 1000 ms' }]);
    assert.deepEqual(answers.get(3).result.content, [{ type: 'text', text: 'last' }]);
  } finally {
    clearTimeout(killer);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
});

test(`${MODE}: the bridge that served the calls above wrote nothing on standard error`, { timeout: TEST_MS }, async () => {
  const peer = await bridge();
  shared = undefined;
  assert.equal(await end_bridge(peer), '');
});
