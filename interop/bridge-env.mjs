// The environment corvane-mcp gets from the tests: the endpoint and the key, and the
// sanitizer settings. The SDKs' stdio transports pass on only what they are given (or a
// fixed set of variables such as HOME and PATH), so no proxy variable reaches the bridge.
export function bridge_env(url, key) {
  const env = { CORVANE_MCP_URL: url, CORVANE_MCP_KEY: key };
  for (const [name, value] of Object.entries(process.env)) {
    if (/^(ASAN|UBSAN|TSAN|LSAN)_OPTIONS$/.test(name)) env[name] = value;
  }
  return env;
}
