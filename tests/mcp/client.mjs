// Drives `qz mcp` with the reference MCP client: connect over stdio, list the tools, call
// each one against a running service, and check every result through the client's own
// validating callTool. Prints one JSON summary line; exits non-zero on the first failure.
//
// Usage: node client.mjs <qz binary> <server URL> <token> [protocol revision]
//
// The client always asks for its newest revision; given another, the test puts that one in
// its initialize request on the way out, so the client then works with what the server
// answers in that revision.

import assert from 'node:assert/strict';
import http from 'node:http';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { CallToolResultSchema, LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';

const [qz, server, token, revision] = process.argv.slice(2);
const asked = revision ?? LATEST_PROTOCOL_VERSION;
// Tool annotations came with 2025-03-26; titles and structured results with 2025-06-18.
const hasAnnotations = asked >= '2025-03-26';
const hasStructured = asked >= '2025-06-18';
if (!qz || !server || !token) {
  console.error('usage: node client.mjs <qz binary> <server URL> <token>');
  process.exit(2);
}

// The Windows build runs under wine, in the wine prefix the test gives it.
const underWine = qz.endsWith('.exe');
const wineEnv = underWine ? { WINEPREFIX: process.env.WINEPREFIX ?? '', WINEDEBUG: '-all' } : {};
const transport = new StdioClientTransport({
  command: underWine ? '/usr/bin/wine' : qz,
  args: [...(underWine ? [qz] : []), 'mcp', '--server', server, '--token', token],
  env: {
    HOME: process.env.HOME ?? '/nonexistent',
    XDG_CONFIG_HOME: process.env.XDG_CONFIG_HOME ?? '',
    ...wineEnv,
  },
  stderr: 'pipe',
});
if (revision) {
  const send = transport.send.bind(transport);
  transport.send = (msg, options) => send(
    msg.method === 'initialize' ? { ...msg, params: { ...msg.params, protocolVersion: revision } } : msg,
    options);
}
let serverStderr = '';
transport.stderr?.on('data', (chunk) => { serverStderr += chunk; });

// Every message the server sends, as the client received it.
const received = [];
let onmessage;
Object.defineProperty(transport, 'onmessage', {
  get: () => onmessage,
  set: (fn) => { onmessage = fn && ((msg, extra) => { received.push(msg); fn(msg, extra); }); },
});

const client = new Client({ name: 'qz-e2e', version: '1.0.0' });
const summary = {};

// Text of a result's single text item.
function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// A successful call: the text is the JSON answer; an object comes back structured too, any
// other value only as text.
function valueOf(result) {
  assert.equal(result.isError, undefined, textOf(result));
  const value = JSON.parse(textOf(result));
  if (hasStructured && value !== null && typeof value === 'object' && !Array.isArray(value)) {
    assert.deepEqual(result.structuredContent, value);
  } else {
    assert.equal(result.structuredContent, undefined);
  }
  return value;
}

try {
  await client.connect(transport);
  const init = received.find((m) => m.id !== undefined && m.result?.protocolVersion);
  summary.protocolVersion = init.result.protocolVersion;
  assert.equal(summary.protocolVersion, asked);
  summary.serverInfo = client.getServerVersion();
  assert.equal(summary.serverInfo.name, 'duskferry');
  assert.equal(summary.serverInfo.title, hasStructured ? 'duskferry' : undefined);
  assert.deepEqual(client.getServerCapabilities(), { logging: {}, tools: { listChanged: true } });
  assert.equal(client.getInstructions(), undefined);

  await client.ping();
  await client.setLoggingLevel('warning');

  const { tools } = await client.listTools();
  summary.tools = tools.map((t) => t.name);
  assert.deepEqual(summary.tools, ['get_request', 'list_endpoints', 'list_requests', 'replay_request']);
  assert.equal(tools[3].annotations?.title, hasAnnotations ? 'Replay a request' : undefined);

  // An array answer: text only. The client's result type refuses an array as structured
  // content, which is why the server leaves it out.
  const endpoints = valueOf(await client.callTool({ name: 'list_endpoints', arguments: {} }));
  assert.ok(Array.isArray(endpoints) && endpoints.length > 0);
  summary.arrayAsStructuredContentRefused =
    !CallToolResultSchema.safeParse({ content: [], structuredContent: endpoints }).success;
  assert.ok(summary.arrayAsStructuredContentRefused);

  // Store one webhook so that there is a request to read and replay.
  const hook = await fetch(endpoints[0].url + '/mcp-e2e?x=1', {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-probe': 'mcp' },
    body: JSON.stringify({ event: 'mcp.e2e', html: '<b>&</b>' }),
  });
  summary.webhookStatus = hook.status;

  const requests = valueOf(await client.callTool({
    name: 'list_requests', arguments: { endpoint: endpoints[0].name, limit: 5 },
  }));
  assert.ok(Array.isArray(requests) && requests.length > 0);
  const id = requests[0].id;
  summary.listedRequests = requests.length;

  // An object answer: structured as well as text.
  const detail = valueOf(await client.callTool({ name: 'get_request', arguments: { id } }));
  assert.equal(detail.id, id);
  summary.detailKeys = Object.keys(detail).sort();

  // Through the listen client, of which none is connected here: the client accepts the
  // result, a value or an error the model can read.
  const viaListen = await client.callTool({ name: 'replay_request', arguments: { id } });
  summary.replayViaListen = viaListen.isError ? { error: textOf(viaListen) } : valueOf(viaListen);

  // To a URL, edited: the target's answer comes back as an object.
  const target = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      res.writeHead(201, { 'content-type': 'text/plain' });
      res.end(`${req.method} ${req.url} ${body}`);
    });
  });
  await new Promise((resolve) => target.listen(0, '127.0.0.1', resolve));
  try {
    const replay = valueOf(await client.callTool({
      name: 'replay_request',
      arguments: {
        id, to_url: `http://127.0.0.1:${target.address().port}/`, method: 'PUT',
        path: '/edited?y=2', body: 'new body', headers: { 'X-Edited': 'yes' }, resign: null,
      },
    }));
    assert.equal(replay.status, 201, JSON.stringify(replay));
    assert.equal(replay.body, 'PUT /edited?y=2 new body');
    summary.replayToURL = replay;
  } finally {
    target.close();
  }

  const zero = await client.callTool({ name: 'get_request', arguments: { id: 0 } });
  assert.equal(zero.isError, true);
  assert.equal(textOf(zero), 'id is required');

  const invalid = await client.callTool({ name: 'list_requests', arguments: { limt: 5 } });
  assert.equal(invalid.isError, true);
  assert.ok(textOf(invalid).startsWith('validating "arguments": '), textOf(invalid));
  summary.validation = textOf(invalid);

  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), /-32602/);

  await client.close();
  assert.equal(serverStderr, '');
  console.log(JSON.stringify(summary));
} catch (err) {
  console.error(`FAILED: ${err?.stack ?? err}`);
  console.error(`summary so far: ${JSON.stringify(summary)}`);
  console.error(`server stderr: ${serverStderr}`);
  await client.close().catch(() => {});
  process.exit(1);
}
