// The whole road: the reference MCP client starts brelm-claude, which reaches
// brelm-host serving a copy of the sample library, with HOME in a temporary
// folder of its own for every test.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const binDir = process.env.BRELM_BIN_DIR;
assert.ok(binDir, 'BRELM_BIN_DIR names the folder of brelm-host and brelm-claude');
const sampleLibrary = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'Host', 'sample-library');

const PRODUCT = '3B0C6E1A-7D52-4C1E-9F0B-2A1E5C7D9B01';
const ROADMAP_CALL = { kind: 'call', id: 'c-2025-0203-roadmap' };
const MESSAGES = {
  off: 'Enable the Claude Desktop connection in Brelm and choose allowed content.',
  unavailable: 'Open Brelm to use this connection.',
  unauthorized: 'This item or project is unavailable within the current access scope.',
  staleCursor: 'This page has expired or access/content changed. Enumerate again.',
  moving: 'Brelm is moving its library. Try again when the move finishes.',
};

function environment(home) {
  const env = { ...process.env, HOME: home };
  delete env.XDG_DATA_HOME;
  return env;
}

// A fresh HOME (short path: the socket path has a length limit) holding a
// copy of the sample library.
function makeHome(t) {
  const home = mkdtempSync('/tmp/b.');
  cpSync(sampleLibrary, join(home, 'library'), { recursive: true });
  t.after(() => rmSync(home, { recursive: true, force: true }));
  return home;
}

// brelm-host on the home's library; its output sorted into status lines and
// answers.
async function startHost(t, home, args = []) {
  const child = spawn(join(binDir, 'brelm-host'), ['--library', join(home, 'library'), ...args], {
    env: environment(home),
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  t.after(async () => {
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
  });

  const statuses = [];
  const answers = [];
  const waiters = [];
  const wake = () => waiters.splice(0).forEach((resolve) => resolve());
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (line.startsWith('status: ')) statuses.push(line.slice('status: '.length));
    else answers.push(line);
    wake();
  });
  // Far beyond what the host takes on any machine: a passing test never waits it out.
  const until = async (ready, what) => {
    const deadline = Date.now() + 60000;
    while (!ready()) {
      assert.ok(Date.now() < deadline, `brelm-host: timed out waiting for ${what}`);
      await new Promise((resolve) => {
        waiters.push(resolve);
        setTimeout(resolve, 100);
      });
    }
  };

  const host = {
    statuses,
    // Sends one command and returns its answer line.
    async command(line) {
      const before = answers.length;
      child.stdin.write(`${line}\n`);
      await until(() => answers.length > before, `the answer to "${line}"`);
      return answers[before];
    },
    async awaitStatus(text) {
      await until(() => statuses.includes(text), `status "${text}"`);
    },
    async quit() {
      assert.equal(await host.command('quit'), 'ok');
      assert.equal(await exited, 0);
    },
  };
  await until(() => statuses.length > 0, 'the first status line');
  return host;
}

async function startClient(t, home) {
  const client = new Client({ name: 'brelm-e2e', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: join(binDir, 'brelm-claude'), env: environment(home) }));
  t.after(() => client.close());
  return client;
}

async function call(client, name, args = {}) {
  return client.callTool({ name, arguments: args });
}

// The structured answer of a successful call.
async function answer(client, name, args) {
  const result = await call(client, name, args);
  assert.ok(!result.isError, `${name} failed: ${JSON.stringify(result.content)}`);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

function assertFailure(result, message) {
  assert.equal(result.isError, true);
  assert.deepEqual(result.content, [{ type: 'text', text: message }]);
}

const refKey = (ref) => `${ref.kind}/${ref.id}`;

test('every tool answers over the whole road, with all pages followed', async (t) => {
  const home = makeHome(t);
  const host = await startHost(t, home, ['--enable', 'all', '--notes']);
  assert.deepEqual(host.statuses, ['Waiting for Claude']);
  const client = await startClient(t, home);
  // The extension's health request at start-up counts as contact.
  await host.awaitStatus('Connected');

  const tools = await client.listTools();
  assert.deepEqual(tools.tools.map((tool) => tool.name), ['list_projects', 'list_items', 'search_items', 'get_item']);

  const projects = await answer(client, 'list_projects');
  assert.equal(projects.evidence.length, 6);
  assert.equal(projects.coverage.complete, true);

  const library = JSON.parse(readFileSync(join(home, 'library', 'library.json'), 'utf8'));
  const seen = new Set();
  let cursor;
  let pages = 0;
  do {
    const page = await answer(client, 'list_items', cursor ? { limit: 5, cursor } : { limit: 5 });
    pages += 1;
    assert.equal(page.coverage.total_candidates, library.items.length);
    for (const entry of page.evidence) {
      const key = refKey(entry.item.ref);
      assert.ok(!seen.has(key), `${key} listed twice`);
      seen.add(key);
    }
    cursor = page.coverage.next_cursor;
    assert.equal(page.coverage.complete, cursor === null);
  } while (cursor);
  assert.equal(pages, 3);
  assert.deepEqual([...seen].sort(), library.items.map((item) => refKey(item.ref)).sort());

  // Full case folding: the query STRASSE finds Straße in a title and a transcript.
  const search = await answer(client, 'search_items', { query: 'STRASSE' });
  assert.deepEqual(search.evidence.map((entry) => entry.item.ref.id).sort(),
    ['c-2025-0218-weiss', 'i-2025-0410-lecture']);

  const metadata = await answer(client, 'get_item', ROADMAP_CALL);
  assert.equal(metadata.evidence.item.title, 'Roadmap planning Q3');

  const folder = join(home, 'library', 'items', 'call', ROADMAP_CALL.id);
  const first = await answer(client, 'get_item', { ...ROADMAP_CALL, content: 'transcript' });
  assert.equal(first.coverage.complete, false);
  const second = await answer(client, 'get_item',
    { ...ROADMAP_CALL, content: 'transcript', cursor: first.coverage.next_cursor });
  assert.equal(second.coverage.complete, true);
  assert.equal(first.evidence.text + second.evidence.text, readFileSync(join(folder, 'transcript.txt'), 'utf8'));

  const notes = await answer(client, 'get_item', { ...ROADMAP_CALL, content: 'notes' });
  assert.equal(notes.evidence.text, readFileSync(join(folder, 'notes.txt'), 'utf8'));
});

test('notes are refused without permission and served with it', async (t) => {
  const home = makeHome(t);
  const host = await startHost(t, home, ['--enable', 'all']);
  const client = await startClient(t, home);
  const notes = { ...ROADMAP_CALL, content: 'notes' };

  assertFailure(await call(client, 'get_item', notes), MESSAGES.unauthorized);
  assert.equal(await host.command('scope all notes'), 'ok');
  assert.ok((await answer(client, 'get_item', notes)).evidence.text.length > 0);
});

test('a cursor used again after a scope change is stale', async (t) => {
  const home = makeHome(t);
  const host = await startHost(t, home, ['--enable', 'all']);
  const client = await startClient(t, home);

  const page = await answer(client, 'list_items', { limit: 3 });
  assert.ok(page.coverage.next_cursor);
  assert.equal(await host.command(`scope ${PRODUCT}`), 'ok');
  assertFailure(await call(client, 'list_items', { limit: 3, cursor: page.coverage.next_cursor }),
    MESSAGES.staleCursor);
  // Enumerating again works within the new scope.
  assert.equal((await answer(client, 'list_items', { limit: 3 })).coverage.total_candidates, 7);
});

test('a moving library is refused until the move ends', async (t) => {
  const home = makeHome(t);
  const host = await startHost(t, home, ['--enable', 'all']);
  const client = await startClient(t, home);
  const moving = join(home, 'library', '.moving');

  writeFileSync(moving, '');
  assertFailure(await call(client, 'list_items'), MESSAGES.moving);
  await host.awaitStatus('Needs attention');

  rmSync(moving);
  assert.equal((await answer(client, 'list_items')).coverage.total_candidates, 12);
});

test('without a running host the user is told to open the application', async (t) => {
  const home = makeHome(t);
  const host = await startHost(t, home, ['--enable', 'all']);
  await host.quit();  // the connection stays enabled, nothing serves it
  const client = await startClient(t, home);
  assertFailure(await call(client, 'list_projects'), MESSAGES.unavailable);
});

test('a disabled connection tells the user to enable it', async (t) => {
  const home = makeHome(t);
  const host = await startHost(t, home, ['--enable', 'all']);
  const client = await startClient(t, home);
  assert.equal(await host.command('disconnect'), 'ok');
  await host.awaitStatus('Off');
  assertFailure(await call(client, 'search_items', { query: 'pricing' }), MESSAGES.off);
});
