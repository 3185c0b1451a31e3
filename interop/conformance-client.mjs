// The client under test of the MCP conformance suite's client scenarios: the TypeScript
// SDK 2.x client over stdio, with corvane-mcp as its server, forwarding to the
// scenario's endpoint. The suite starts it as
//
//   CORVANE_MCP=path/to/corvane-mcp node conformance-client.mjs <endpoint URL>
//
// with the scenario's name, the revision to speak and any scenario data in
// MCP_CONFORMANCE_SCENARIO, MCP_CONFORMANCE_PROTOCOL_VERSION and MCP_CONFORMANCE_CONTEXT.
// It does what an agent would: lists tools, resources and prompts and uses each once,
// and for a few scenarios the calls they ask for. With CONFORMANCE_STRAIGHT=1 the same
// client goes straight over HTTP instead, which shows what the SDK does on its own.
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { bridge_env } from './bridge-env.mjs';

const url = process.argv[2];
const bridge = process.env.CORVANE_MCP;
const straight = process.env.CONFORMANCE_STRAIGHT === '1';
if (!url || (!bridge && !straight)) {
  console.error('usage: CORVANE_MCP=path/to/corvane-mcp node conformance-client.mjs <endpoint URL>');
  process.exit(2);
}
const scenario = process.env.MCP_CONFORMANCE_SCENARIO ?? '';
const revision = process.env.MCP_CONFORMANCE_PROTOCOL_VERSION ?? '2026-07-28';
const context = JSON.parse(process.env.MCP_CONFORMANCE_CONTEXT ?? '{}');
const CALL = { timeout: 20_000 };

// The dated revisions up to 2025-11-25 open with initialize; later ones go by _meta.
const legacy = revision <= '2025-11-25';
const client = new Client(
  { name: 'corvane-conformance-client', version: '1.0.0' },
  {
    capabilities: { elicitation: { form: { applyDefaults: true } } },
    versionNegotiation: { mode: legacy ? 'legacy' : { pin: revision } },
  },
);
// Accepts every form as it stands: the SDK fills in the defaults the form declares.
client.setRequestHandler('elicitation/create', async () => ({ action: 'accept', content: {} }));

// Arguments that satisfy a tool's input schema well enough: each required property
// gets a value of its type.
function arguments_for(schema) {
  const sample = { string: 'corvane', integer: 1, number: 1, boolean: true, object: {}, array: [] };
  const args = {};
  for (const name of schema?.required ?? []) {
    const type = schema.properties?.[name]?.type;
    args[name] = sample[Array.isArray(type) ? type[0] : type] ?? 'corvane';
  }
  return args;
}

// A failed call is the agent's to see, not the end of its session: the scenario judges
// what reached the endpoint.
async function attempt(what, call) {
  try {
    return await call();
  } catch (error) {
    console.error(`${scenario}: ${what}: ${error.message}`);
    return undefined;
  }
}

async function use_everything() {
  const capabilities = client.getServerCapabilities() ?? {};
  if (capabilities.tools) {
    const { tools = [] } = (await attempt('tools/list', () => client.listTools(undefined, CALL))) ?? {};
    const call = (name, args) => attempt(`tools/call ${name}`, () => client.callTool({ name, arguments: args }, undefined, CALL));
    if (scenario === 'json-schema-2020-12-preservation' && tools.length >= 2) {
      // The scenario wants the first tool's schema back, as the client holds it.
      await call(tools[1].name, { schema: tools[0].inputSchema });
    } else if (context.toolCalls) {
      for (const { name, arguments: args } of context.toolCalls) await call(name, args);
    } else {
      for (const tool of tools) await call(tool.name, arguments_for(tool.inputSchema));
    }
  }
  if (capabilities.resources) {
    const { resources = [] } = (await attempt('resources/list', () => client.listResources(undefined, CALL))) ?? {};
    for (const { uri } of resources) await attempt(`resources/read ${uri}`, () => client.readResource({ uri }, CALL));
  }
  if (capabilities.prompts) {
    const { prompts = [] } = (await attempt('prompts/list', () => client.listPrompts(undefined, CALL))) ?? {};
    for (const prompt of prompts) {
      const args = Object.fromEntries((prompt.arguments ?? []).map((a) => [a.name, 'corvane']));
      await attempt(`prompts/get ${prompt.name}`, () => client.getPrompt({ name: prompt.name, arguments: args }, CALL));
    }
  }
}

const transport = straight
  ? new StreamableHTTPClientTransport(new URL(url))
  : new StdioClientTransport({ command: bridge, args: [], env: bridge_env(url, ''), stderr: 'inherit' });
try {
  await client.connect(transport, CALL);
  await use_everything();
} catch (error) {
  console.error(`${scenario}: ${error.message}`);
  process.exitCode = 1;
} finally {
  await client.close();
}
