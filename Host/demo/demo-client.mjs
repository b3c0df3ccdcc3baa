// A short MCP session with brelm-claude, as a desktop assistant would hold
// it: lists the tools, pages through the recordings, searches, and reads one
// transcript page. Usage: node demo-client.mjs /path/to/brelm-claude

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [command] = process.argv.slice(2);
if (!command) {
  console.error('usage: node demo-client.mjs /path/to/brelm-claude');
  process.exit(2);
}

const client = new Client({ name: 'brelm-demo', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command, env: process.env }));

async function call(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) throw new Error(`${name}: ${result.content[0].text}`);
  return result.structuredContent;
}

const heading = (text) => console.log(`\n-- ${text}`);
const day = (instant) => instant.slice(0, 10);

try {
  const serverVersion = client.getServerVersion();
  heading(`tools of ${serverVersion.name} ${serverVersion.version}`);
  for (const tool of (await client.listTools()).tools) {
    console.log(`${tool.name.padEnd(13)} ${tool.description.split('. ')[0]}.`);
  }

  heading('projects');
  const projects = await call('list_projects');
  const children = new Map();
  for (const project of projects.evidence) {
    const siblings = children.get(project.parent_id) ?? [];
    siblings.push(project);
    children.set(project.parent_id, siblings);
  }
  const printTree = (parent, depth) => {
    for (const project of children.get(parent) ?? []) {
      const count = project.accessible_item_count;
      console.log(`${'  '.repeat(depth)}${project.name} (${count} recording${count === 1 ? '' : 's'})`);
      printTree(project.id, depth + 1);
    }
  };
  printTree(null, 0);

  heading('list_items, five candidates per page, every next_cursor followed');
  let cursor = null;
  let page = 0;
  do {
    const answer = await call('list_items', cursor ? { limit: 5, cursor } : { limit: 5 });
    page += 1;
    console.log(`page ${page} (${answer.coverage.total_candidates} candidates in all)`);
    for (const { item, transcript_state: transcript } of answer.evidence) {
      const state = transcript === 'available' ? '' : `  transcript ${transcript}`;
      const ref = `${item.ref.kind}/${item.ref.id}`;
      console.log(`  ${day(item.createdAt)}  ${item.source.padEnd(4)}  ${item.title}  [${ref}]${state}`);
    }
    cursor = answer.coverage.next_cursor;
  } while (cursor);

  heading('search_items "STRASSE" (case-insensitive, so it finds "Straße")');
  const search = await call('search_items', { query: 'STRASSE' });
  for (const { item } of search.evidence) console.log(`  ${item.title}  [${item.ref.kind}/${item.ref.id}]`);
  for (const issue of search.coverage.read_issues ?? []) {
    console.log(`  not searched: ${issue.item.kind}/${issue.item.id} (${issue.content_type} ${issue.state})`);
  }

  heading('get_item: the first transcript page of "Roadmap planning Q3"');
  const transcript = await call('get_item',
    { kind: 'call', id: 'c-2025-0203-roadmap', content: 'transcript', page_size: 8000 });
  const { evidence, coverage } = transcript;
  console.log(`characters ${evidence.character_start}-${evidence.character_end} of ${coverage.total_characters}, ` +
    `more pages: ${!coverage.complete}`);
  for (const line of evidence.text.split('\n').slice(0, 4)) console.log(`  ${line}`);
  console.log('  ...');
} finally {
  await client.close();
}
