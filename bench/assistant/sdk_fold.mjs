// The SDK's folding of an SSE file, timed: prints the seconds finalMessage() took.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
const require = createRequire(process.env.TW_NODE_MODULES + '/');
const { default: Anthropic } = require('@anthropic-ai/sdk');
const bytes = readFileSync(process.argv[2]);
const fetch = async () => new Response(bytes, { headers: { 'content-type': 'text/event-stream' } });
const client = new Anthropic({ apiKey: 'k', baseURL: 'http://127.0.0.1:9', fetch, maxRetries: 0 });
const t0 = performance.now();
await client.messages.stream({ model: 'm', max_tokens: 1, messages: [{ role: 'user', content: 'x' }] }).finalMessage();
process.stdout.write(String((performance.now() - t0) / 1000));
