// The SDKs as oracles: reads a case as JSON on stdin, answers each request the SDK
// makes with the case's next reply (no network), and prints what the SDK made of it:
// the final message and every request it sent.
//   {"provider":"foundry"|"vertex", "stream":true, "params":{…}, "fallbacks":["m"],
//    "pinned":0, "replies":[{"status":200,"sse":"event: …"}|{"status":200,"body":"{…}"}]}
import { createRequire } from 'node:module';
const require = createRequire(process.env.TW_NODE_MODULES + '/');
const { default: Anthropic, betaRefusalFallbackMiddleware, BetaFallbackState } = require('@anthropic-ai/sdk');
const { AnthropicFoundry } = require('@anthropic-ai/foundry-sdk');
const { AnthropicVertex } = require('@anthropic-ai/vertex-sdk');

const input = JSON.parse(await new Promise((ok) => {
  let s = '';
  process.stdin.on('data', (d) => (s += d));
  process.stdin.on('end', () => ok(s));
}));
const requests = [];
let n = 0;
const fetch = async (url, init) => {
  const headers = {};
  for (const [k, v] of new Headers(init.headers)) headers[k] = v;
  requests.push({ url: String(url), headers, body: init.body ? JSON.parse(init.body) : null });
  const r = input.replies[Math.min(n++, input.replies.length - 1)];
  if (r.sse !== undefined)
    return new Response(r.sse, { status: r.status ?? 200, headers: { 'content-type': 'text/event-stream' } });
  return new Response(r.body, { status: r.status ?? 200, headers: { 'content-type': 'application/json' } });
};
const middleware = input.fallbacks ? [betaRefusalFallbackMiddleware(input.fallbacks.map((model) => ({ model })))] : [];
const common = { fetch, maxRetries: 0, middleware };
let client;
if (input.provider === 'vertex') {
  const googleAuth = { getClient: async () => ({ projectId: null, getRequestHeaders: async () => new Headers({ authorization: 'Bearer ya29.test-token' }) }) };
  client = new AnthropicVertex({ ...common, region: input.region, projectId: input.project, googleAuth, baseURL: input.baseURL });
} else if (input.provider === 'foundry') {
  client = new AnthropicFoundry({ ...common, apiKey: 'test-key', ...(input.baseURL ? { baseURL: input.baseURL } : { resource: input.resource }) });
} else {
  client = new Anthropic({ ...common, apiKey: 'test-key', baseURL: 'http://127.0.0.1:9' });
}
const state = new BetaFallbackState();
if (input.pinned !== undefined) state.index = input.pinned;
const options = input.fallbacks ? { fallbackState: state } : {};
let message = null, error = null;
// The fallback middleware works on the beta surface only.
const messages = input.fallbacks ? client.beta.messages : client.messages;
try {
  message = input.stream
    ? await messages.stream(input.params, options).finalMessage()
    : await messages.create(input.params, options);
} catch (e) {
  error = { status: e.status ?? 0, message: String(e.message) };
}
process.stdout.write(JSON.stringify({ message, error, requests, pinned: state.index ?? -1 }));
