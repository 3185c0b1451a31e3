// corvane-mcp under bursts: many requests written at once against a loopback endpoint that
// holds each one for a while, under several descriptor limits. Started by bench/run-bursts:
//
//   node bench/bursts.mjs --bridge path/to/corvane-mcp [--notifications N]
//
// Each row starts a fresh bridge with the row's soft and hard limit on open files, writes
// the whole burst in one go, and waits until every call is answered (or every notification
// has reached the endpoint). It prints whether all were, the most the endpoint held at
// once, and the bridge's resident peak (VmHWM).
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';

const CALL_HOLD_MS = 200;
const NOTIFICATION_HOLD_MS = 20;
const ROW_LIMIT_MS = 300_000;

function parse_args(argv) {
  const options = { bridge: '', notifications: 100_000 };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--bridge') options.bridge = argv[++i];
    else if (argv[i] === '--notifications') options.notifications = Number(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!options.bridge) throw new Error('usage: node bench/bursts.mjs --bridge path/to/corvane-mcp');
  return options;
}
const options = parse_args(process.argv.slice(2));

// The endpoint: answers a call after CALL_HOLD_MS with an empty result under its id, and a
// notification after NOTIFICATION_HOLD_MS with 202.
class Endpoint {
  constructor() {
    this.held = 0;
    this.most_held = 0;
    this.notifications = 0;
    this.on_notification = () => {};
    this.server = http.createServer({ keepAliveTimeout: 5000 }, (request, response) => {
      const chunks = [];
      request.on('data', (chunk) => chunks.push(chunk));
      request.on('end', () => this.answer(Buffer.concat(chunks).toString('utf8'), response));
    });
    this.server.maxHeadersCount = 0;
  }
  listen() {
    return new Promise((resolve) => {
      this.server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${this.server.address().port}/mcp`));
    });
  }
  answer(body, response) {
    let message;
    try {
      message = JSON.parse(body);
    } catch {
      response.writeHead(400).end();
      return;
    }
    this.most_held = Math.max(this.most_held, ++this.held);
    const call = message.id !== undefined;
    setTimeout(
      () => {
        --this.held;
        if (call) {
          const text = JSON.stringify({ jsonrpc: '2.0', id: message.id, result: { content: [] } });
          response.writeHead(200, { 'Content-Type': 'application/json' }).end(text);
        } else {
          response.writeHead(202).end();
          ++this.notifications;
          this.on_notification();
        }
      },
      call ? CALL_HOLD_MS : NOTIFICATION_HOLD_MS,
    );
  }
  reset() {
    this.held = 0;
    this.most_held = 0;
    this.notifications = 0;
  }
  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

function status_kib(pid, field) {
  const match = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'));
  return match ? Number(match[1]) : NaN;
}
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One row: a fresh bridge under the limits, the burst, the figures.
async function row(endpoint, url, { kind, count, soft, hard }) {
  endpoint.reset();
  const child = spawn('bash', ['-c', `{ ulimit -Sn ${soft}; ulimit -Hn ${hard} && ulimit -Sn ${soft}; } 2>/dev/null && exec "$0"`, options.bridge], {
    env: { ...process.env, CORVANE_MCP_URL: url, CORVANE_MCP_KEY: '' },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const answered = new Set();
  let buffered = '';
  let done;
  const finished = new Promise((resolve) => (done = resolve));
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let at;
    while ((at = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, at);
      buffered = buffered.slice(at + 1);
      try {
        const message = JSON.parse(line);
        if (message.result !== undefined) answered.add(message.id);
      } catch {}
      if (kind === 'call' && answered.size === count) done();
    }
  });
  endpoint.on_notification = () => {
    if (kind === 'notification' && endpoint.notifications === count) done();
  };
  await sleep(200); // started and at rest
  const rest_kib = status_kib(child.pid, 'VmRSS');
  const lines = [];
  for (let i = 1; i <= count; i++) {
    const message =
      kind === 'call'
        ? { jsonrpc: '2.0', id: i, method: 'tools/call', params: { name: 'echo', arguments: { n: i } } }
        : { jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: 1, progress: i } };
    lines.push(JSON.stringify(message));
  }
  const started = performance.now();
  child.stdin.write(lines.join('\n') + '\n');
  const limit = sleep(ROW_LIMIT_MS).then(() => 'timed out');
  const outcome = await Promise.race([finished.then(() => 'done'), limit]);
  const seconds = (performance.now() - started) / 1000;
  const peak_kib = status_kib(child.pid, 'VmHWM');
  child.stdin.end();
  const code = await Promise.race([exited, sleep(10_000).then(() => (child.kill('SIGKILL'), 'killed'))]);
  const got = kind === 'call' ? answered.size : endpoint.notifications;
  const what = kind === 'call' ? 'answered' : 'sent';
  const all = outcome === 'done' && got === count ? `all ${what}` : `${got} of ${count} ${what}`;
  return { rest_kib, peak_kib, seconds, most_held: endpoint.most_held, all, code };
}

const rows = [
  { kind: 'call', count: 1000, soft: 1024, hard: 20000 },
  { kind: 'call', count: 1000, soft: 1024, hard: 1024 },
  { kind: 'call', count: 200, soft: 256, hard: 256 },
  { kind: 'notification', count: options.notifications, soft: 256, hard: 256 },
  { kind: 'notification', count: options.notifications, soft: 1024, hard: 1024 },
  { kind: 'notification', count: options.notifications, soft: 1024, hard: 20000 },
];

const endpoint = new Endpoint();
const url = await endpoint.listen();
console.log(`endpoint holds calls ${CALL_HOLD_MS} ms, notifications ${NOTIFICATION_HOLD_MS} ms (Node.js ${process.version})`);
console.log('| burst | soft / hard limit | outcome | at most in flight | rest / peak RSS | time |');
console.log('|---|---|---|---|---|---|');
for (const spec of rows) {
  const result = await row(endpoint, url, spec);
  const burst = `${spec.count.toLocaleString('en-US')} concurrent ${spec.kind === 'call' ? '`tools/call`' : 'notifications'}`;
  const exit = result.code === 0 ? '' : ` (exit ${result.code})`;
  console.log(
    `| ${burst} | ${spec.soft} / ${spec.hard} | ${result.all}${exit} | ${result.most_held} | ` +
      `${mib(result.rest_kib)} / ${mib(result.peak_kib)} | ${result.seconds.toFixed(1)} s |`,
  );
}
await endpoint.close();
