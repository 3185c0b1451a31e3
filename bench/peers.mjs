// corvane-mcp beside other stdio-to-HTTP MCP bridges, beside a direct HTTP client and
// beside the floor (bench/floor_relay.cc, the least any stdio bridge does), against the
// SDK-based endpoint of interop/: one run, one table. Started by bench/run-peers:
//
//   node bench/peers.mjs --bridge path/to/corvane-mcp [--floor path/to/floor_relay] [--calls N] [--json]
//
// Every contender gets the same workload from the same client code: start-up to the first
// initialize answer, sequential small tool calls, 64 calls in flight, a 5 MB result, and
// the resident memory of its process tree, idle and at peak. The contenders take turns
// within each phase.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const KEY = 'bench-key-5c1e';
const PROTOCOL_VERSION = '2025-06-18';
const CALL_LIMIT_MS = 60_000;
const IN_FLIGHT = 64;
const BIG_LENGTH = 5_000_000; // characters of the large result; its JSON line is a little more

function parse_args(argv) {
  const options = { bridge: '', floor: '', calls: 2000, json: false, startups: 5 };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--bridge') options.bridge = argv[++i];
    else if (argv[i] === '--floor') options.floor = argv[++i];
    else if (argv[i] === '--calls') options.calls = Number(argv[++i]);
    else if (argv[i] === '--startups') options.startups = Number(argv[++i]);
    else if (argv[i] === '--json') options.json = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!options.bridge) throw new Error('usage: node bench/peers.mjs --bridge path/to/corvane-mcp');
  return options;
}
const options = parse_args(process.argv.slice(2));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
const median = (values) => percentile([...values].sort((a, b) => a - b), 0.5);

function bounded(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${CALL_LIMIT_MS} ms`)), CALL_LIMIT_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Resident memory of a process and all its descendants, in KiB, summed: the current size
// (VmRSS), its private part (RssAnon: without the pages of shared libraries and of the
// executable's file) and each process's own peak (VmHWM).
function tree_memory(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  let rss = 0;
  let anon = 0;
  let hwm = 0;
  const pending = [root];
  while (pending.length > 0) {
    const pid = pending.pop();
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      rss += Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
      anon += Number(/RssAnon:\s+(\d+)/.exec(status)?.[1] ?? 0);
      hwm += Number(/VmHWM:\s+(\d+)/.exec(status)?.[1] ?? 0);
    } catch {
      continue;
    }
    pending.push(...(children.get(pid) ?? []));
  }
  return { rss, anon, hwm };
}

// ---------------------------------------------------------------------------------------
// Two ways to reach the endpoint with the same calls: a stdio bridge, and HTTP directly.

let next_id = 1;
const request = (method, params) => ({ jsonrpc: '2.0', id: next_id++, method, params });
const initialize = () =>
  request('initialize', {
    protocolVersion: PROTOCOL_VERSION,
    capabilities: {},
    clientInfo: { name: 'corvane-bench', version: '1.0.0' },
  });

class StdioPeer {
  constructor(name, command, args, env) {
    this.name = name;
    this.waiting = new Map();
    this.pieces = [];
    this.child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'ignore'] });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => this.take(chunk));
    this.child.stdin.on('error', () => {});
  }

  // Splits output into lines; only the new chunk is searched, so a 5 MB line costs
  // one pass and not one per chunk.
  take(chunk) {
    let start = 0;
    let end;
    while ((end = chunk.indexOf('\n', start)) >= 0) {
      this.pieces.push(chunk.slice(start, end));
      const line = this.pieces.join('');
      this.pieces = [];
      start = end + 1;
      this.deliver(line);
    }
    if (start < chunk.length) this.pieces.push(chunk.slice(start));
  }

  deliver(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return; // a peer's log line on standard output
    }
    const resolve = this.waiting.get(message.id);
    if (resolve !== undefined && (message.result !== undefined || message.error !== undefined)) {
      this.waiting.delete(message.id);
      resolve(message);
    }
  }

  send(message) {
    this.child.stdin.write(`${JSON.stringify(message)}\n`);
    if (message.id === undefined) return Promise.resolve();
    return bounded(new Promise((resolve) => this.waiting.set(message.id, resolve)), `${this.name} ${message.method}`);
  }

  get pid() {
    return this.child.pid;
  }

  async stop() {
    this.child.stdin.end();
    const ended = await Promise.race([this.exited.then(() => true), sleep(3000).then(() => false)]);
    if (!ended) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }
}

class DirectPeer {
  constructor(url) {
    this.name = 'direct HTTP';
    this.url = new URL(url);
    this.agent = new http.Agent({ keepAlive: true, maxSockets: IN_FLIGHT });
    this.headers = {
      'content-type': 'application/json',
      accept: 'application/json, text/event-stream',
      authorization: `Bearer ${KEY}`,
    };
  }

  // One POST; the answer is the body's JSON, or the data line that answers the request.
  send(message) {
    const body = JSON.stringify(message);
    return bounded(
      new Promise((resolve, reject) => {
        const post = http.request(this.url, { method: 'POST', agent: this.agent, headers: this.headers }, (res) => {
          const session = res.headers['mcp-session-id'];
          if (session !== undefined) this.headers['mcp-session-id'] = session;
          const chunks = [];
          res.on('data', (chunk) => chunks.push(chunk));
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString('utf8');
            if (res.statusCode === 202) return resolve(undefined);
            if (res.statusCode !== 200) return reject(new Error(`direct: status ${res.statusCode}`));
            if (!(res.headers['content-type'] ?? '').startsWith('text/event-stream')) return resolve(JSON.parse(text));
            for (const line of text.split('\n')) {
              if (!line.startsWith('data:')) continue;
              const answer = JSON.parse(line.slice(5));
              if (answer.id === message.id && (answer.result !== undefined || answer.error !== undefined)) {
                return resolve(answer);
              }
            }
            reject(new Error('direct: no answer in the event stream'));
          });
        });
        post.on('error', reject);
        post.end(body);
      }),
      `direct ${message.method}`,
    ).then((answer) => {
      const version = answer?.result?.protocolVersion;
      if (version !== undefined) this.headers['mcp-protocol-version'] = version;
      return answer;
    });
  }

  get pid() {
    return undefined;
  }

  async stop() {
    this.agent.destroy();
  }
}

function start_peer(kind, url) {
  const env = { PATH: process.env.PATH, HOME: process.env.HOME ?? os.tmpdir() };
  const bin = (name, file) => join(here, 'node_modules', name, 'dist', file);
  switch (kind) {
    case 'direct':
      return new DirectPeer(url);
    case 'corvane-mcp':
      return new StdioPeer(kind, options.bridge, [], { ...env, CORVANE_MCP_URL: url, CORVANE_MCP_KEY: KEY });
    case 'floor':
      return new StdioPeer(kind, options.floor, [], { ...env, CORVANE_MCP_URL: url, CORVANE_MCP_KEY: KEY });
    case 'mcp-remote':
      return new StdioPeer(kind, process.execPath, [
        bin('mcp-remote', 'proxy.js'), url, '--header', `Authorization: Bearer ${KEY}`, '--no-oauth', '--transport', 'http-only',
      ], env);
    case 'supergateway':
      return new StdioPeer(kind, process.execPath, [
        bin('supergateway', 'index.js'), '--streamableHttp', url, '--oauth2Bearer', KEY, '--logLevel', 'none',
      ], env);
    default:
      throw new Error(kind);
  }
}

// ---------------------------------------------------------------------------------------
// The workload.

const echo = () => request('tools/call', { name: 'echo', arguments: { text: 'hello' } });

function check(answer, what) {
  if (answer?.result === undefined) throw new Error(`${what}: ${JSON.stringify(answer)?.slice(0, 300)}`);
  return answer;
}

// Start-up: from spawning the process to the answer to initialize, a fresh process each
// run; the last one stays for the rest of the workload.
async function start_measured(kind, url, row) {
  const startups = [];
  let peer;
  for (let run = 0; run < options.startups; run++) {
    const started = performance.now();
    peer = start_peer(kind, url);
    try {
      check(await peer.send(initialize()), `${kind} initialize`);
    } catch (error) {
      await peer.stop();
      throw error;
    }
    startups.push(performance.now() - started);
    if (run + 1 < options.startups) await peer.stop();
  }
  row.startup_ms = median(startups);
  return peer;
}

async function in_flight(peer, total) {
  const started = performance.now();
  let sent = 0;
  const lane = async () => {
    while (sent < total) {
      sent++;
      check(await peer.send(echo()), `${peer.name} echo in flight`);
    }
  };
  await Promise.all(Array.from({ length: IN_FLIGHT }, lane));
  return total / ((performance.now() - started) / 1000);
}

// Every phase takes the contenders in turn, call by call where calls are sequential, so
// that a change in the machine's load while the run goes on hits them all alike.
async function measure_all(kinds, url) {
  const rows = kinds.map((kind) => ({ kind }));
  const live = []; // [row, peer] of contenders that started
  try {
    for (const row of rows) {
      process.stderr.write(`starting ${row.kind}...\n`);
      try {
        const peer = await start_measured(row.kind, url, row);
        live.push([row, peer]);
        await peer.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
        for (let i = 0; i < 200; i++) check(await peer.send(echo()), `${row.kind} warm-up`);
      } catch (error) {
        row.error = error.message;
      }
    }
    const phase = async (name, body) => {
      process.stderr.write(`${name}...\n`);
      for (const [row, peer] of live) {
        if (row.error) continue;
        try {
          await body(row, peer);
        } catch (error) {
          row.error = error.message;
        }
      }
    };

    await sleep(1000);
    await phase('idle memory', async (row, peer) => {
      if (peer.pid === undefined) return;
      const idle = tree_memory(peer.pid);
      row.idle_kib = idle.rss;
      row.idle_anon_kib = idle.anon;
    });

    process.stderr.write('sequential calls...\n');
    const times = new Map(live.map(([row]) => [row, []]));
    for (let i = 0; i < options.calls; i++) {
      for (const [row, peer] of live) {
        if (row.error) continue;
        const started = performance.now();
        try {
          check(await peer.send(echo()), `${row.kind} echo`);
        } catch (error) {
          row.error = error.message;
          continue;
        }
        times.get(row).push(performance.now() - started);
      }
    }
    for (const [row, list] of times) {
      if (row.error || list.length === 0) continue;
      list.sort((a, b) => a - b);
      row.p50_us = percentile(list, 0.5) * 1000;
      row.p99_us = percentile(list, 0.99) * 1000;
    }

    // Two rounds, the second in reverse order; the mean of both.
    const total = options.calls * 5;
    const rates = new Map();
    for (const round of [live, [...live].reverse()]) {
      process.stderr.write(`${IN_FLIGHT} calls in flight...\n`);
      for (const [row, peer] of round) {
        if (row.error) continue;
        try {
          rates.set(row, [...(rates.get(row) ?? []), await in_flight(peer, total / 2)]);
        } catch (error) {
          row.error = error.message;
        }
      }
    }
    for (const [row, list] of rates) row.calls_per_s = list.reduce((a, b) => a + b, 0) / list.length;

    process.stderr.write('large results...\n');
    const big = new Map(live.map(([row]) => [row, []]));
    for (let i = 0; i < 5; i++) {
      for (const [row, peer] of live) {
        if (row.error) continue;
        try {
          const t0 = performance.now();
          const answer = check(await peer.send(request('tools/call', { name: 'big', arguments: { length: BIG_LENGTH } })), `${row.kind} big`);
          if (answer.result.content[0].text.length !== BIG_LENGTH) throw new Error(`${row.kind}: the large result was cut`);
          big.get(row).push(performance.now() - t0);
        } catch (error) {
          row.error = error.message;
        }
      }
    }
    for (const [row, list] of big) if (!row.error && list.length > 0) row.big_ms = median(list);

    await phase('peak memory', async (row, peer) => {
      if (peer.pid !== undefined) row.peak_kib = tree_memory(peer.pid).hwm;
    });
  } finally {
    for (const [, peer] of live) await peer.stop();
  }
  return rows;
}

// ---------------------------------------------------------------------------------------

async function start_endpoint() {
  const args = [join(here, '..', 'interop', 'server.mjs'), '--key', KEY];
  if (options.json) args.push('--json');
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await bounded(
    new Promise((resolve, reject) => {
      child.stdout.setEncoding('utf8');
      child.stdout.once('data', (chunk) => resolve(chunk.split('\n')[0]));
      child.once('exit', () => reject(new Error('the endpoint did not start')));
    }),
    'endpoint start',
  );
  return { url, child };
}

function cpu_model() {
  const line = readFileSync('/proc/cpuinfo', 'utf8').split('\n').find((l) => l.startsWith('model name'));
  return line?.split(':')[1]?.trim() ?? 'unknown CPU';
}

const fmt = (value, digits = 0) => (value === undefined ? '-' : value.toLocaleString('en', { maximumFractionDigits: digits, minimumFractionDigits: digits }));

const endpoint = await start_endpoint();
let rows;
try {
  const kinds = ['direct', ...(options.floor ? ['floor'] : []), 'corvane-mcp', 'mcp-remote', 'supergateway'];
  rows = await measure_all(kinds, endpoint.url);
} finally {
  endpoint.child.kill('SIGTERM');
}

const by = Object.fromEntries(rows.map((r) => [r.kind, r]));
const direct = by.direct;
const ours = by['corvane-mcp'];
const floor = by.floor;
const peers = [by['mcp-remote'], by.supergateway].filter((r) => r && !r.error);

console.log(`\nstdio bridges against the SDK endpoint (${options.json ? 'JSON answers' : 'event-stream answers'})`);
console.log(`${new Date().toISOString().slice(0, 10)}, ${os.cpus().length} CPUs (${cpu_model()}), Node.js ${process.version}\n`);
const header = ['', 'start-up ms', 'p50 us', 'p99 us', 'calls/s @64', '5 MB ms', 'idle MiB', 'private', 'peak MiB'];
const mib = (kib) => fmt(kib === undefined ? undefined : kib / 1024, 1);
const table = [header];
for (const r of rows) {
  table.push([
    r.kind,
    fmt(r.startup_ms, 1),
    fmt(r.p50_us),
    fmt(r.p99_us),
    fmt(r.calls_per_s),
    fmt(r.big_ms, 1),
    mib(r.idle_kib),
    mib(r.idle_anon_kib),
    mib(r.peak_kib),
  ]);
}
const widths = header.map((_, i) => Math.max(...table.map((row) => row[i].length)));
for (const row of table) console.log(row.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  '));
for (const r of rows) if (r.error) console.log(`\n${r.kind} failed: ${r.error}`);

if (ours && !ours.error && direct && !direct.error) {
  const best = (key, lower) =>
    peers.length === 0 ? undefined : peers.map((p) => p[key]).reduce((a, b) => (lower ? Math.min(a, b) : Math.max(a, b)));
  const targets = [
    ['p50 vs direct', ours.p50_us / direct.p50_us, 'x', '<= 1.15', ours.p50_us <= 1.15 * direct.p50_us],
    ['calls/s at 64 in flight vs direct', ours.calls_per_s / direct.calls_per_s, 'x', '>= 0.95', ours.calls_per_s >= 0.95 * direct.calls_per_s],
    ['5 MB result vs direct', ours.big_ms / direct.big_ms, 'x', '<= 1.2', ours.big_ms <= 1.2 * direct.big_ms],
  ];
  const best_startup = best('startup_ms', true);
  if (best_startup !== undefined) {
    targets.push(['start-up, better peer / ours', best_startup / ours.startup_ms, 'x better', '>= 20', best_startup >= 20 * ours.startup_ms]);
  }
  const best_idle = best('idle_kib', true);
  if (best_idle !== undefined) {
    targets.push(['idle RSS, better peer / ours', best_idle / ours.idle_kib, 'x better', '>= 20', best_idle >= 20 * ours.idle_kib]);
    const best_anon = best('idle_anon_kib', true);
    targets.push(['  private part only (for orientation)', best_anon / ours.idle_anon_kib, 'x better', '', true]);
  }
  if (floor && !floor.error) {
    targets.push(['floor: p50 vs direct', floor.p50_us / direct.p50_us, 'x', '', true]);
    targets.push(['floor: calls/s at 64 vs direct', floor.calls_per_s / direct.calls_per_s, 'x', '', true]);
    targets.push(['p50 vs floor', ours.p50_us / floor.p50_us, 'x', '', true]);
    targets.push(['calls/s at 64 in flight vs floor', ours.calls_per_s / floor.calls_per_s, 'x', '', true]);
  }
  console.log(`\ncorvane-mcp adds ${fmt(ours.p50_us - direct.p50_us)} us at p50 and ${fmt(ours.p99_us - direct.p99_us)} us at p99 per sequential call`);
  for (const [name, ratio, unit, target, met] of targets) {
    const verdict = target === '' ? '' : ` target ${target}: ${met ? 'met' : 'MISSED'}`;
    console.log(`  ${name.padEnd(38)} ${ratio.toFixed(2).padStart(7)} ${unit.padEnd(8)}${verdict}`);
  }
}
