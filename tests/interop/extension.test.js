// Drives the built brelm-claude with the reference MCP client, against a
// scripted stand-in for the Brelm application (brelm-test-host).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import path from "node:path";
import { once } from "node:events";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const binDir = process.env.BRELM_BIN_DIR;
assert.ok(binDir, "BRELM_BIN_DIR must name the build's bin directory");

const messages = {
    staleCursor: "This page has expired or access/content changed. Enumerate again.",
    readError: "Saved content could not be read.",
};

// Socket paths are short: the home folder lives directly under /tmp.
const home = mkdtempSync("/tmp/b.");
const environment = { PATH: process.env.PATH, HOME: home };
let host;
let client;
let negotiatedVersion;
let extensionErrors = "";

before(async () => {
    host = spawn(path.join(binDir, "brelm-test-host"), [], { env: environment, stdio: ["pipe", "pipe", "inherit"] });
    const [firstLine] = await once(createInterface({ input: host.stdout }), "line");
    assert.equal(firstLine, "ready");

    const transport = new StdioClientTransport({
        command: path.join(binDir, "brelm-claude"),
        args: [],
        env: environment,
        stderr: "pipe",
    });
    // The extension writes nothing on standard error while it runs; anything there (a sanitizer
    // report, say) fails the run.
    transport.stderr.on("data", (chunk) => {
        extensionErrors += chunk;
    });
    transport.setProtocolVersion = (version) => {
        negotiatedVersion = version;
    };
    client = new Client({ name: "interop-test", version: "1.0.0" });
    await client.connect(transport);
});

after(async () => {
    await client?.close();
    host?.stdin.end();
    if (host && host.exitCode === null) await once(host, "exit");
    rmSync(home, { recursive: true, force: true });
    assert.equal(extensionErrors, "");
});

test("initialisation negotiates the newest revision and names the server", () => {
    assert.equal(negotiatedVersion, "2025-11-25");
    assert.deepEqual(client.getServerVersion(), { name: "brelm-claude", version: "0.3.5" });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.equal(client.getInstructions().length, 551);
});

test("lists the four read-only tools in catalogue order", async () => {
    const { tools, nextCursor } = await client.listTools({ cursor: "ignored" });
    assert.equal(nextCursor, undefined);
    assert.deepEqual(
        tools.map((tool) => tool.name),
        ["list_projects", "list_items", "search_items", "get_item"],
    );
    for (const tool of tools) {
        assert.deepEqual(tool.annotations, {
            readOnlyHint: true,
            destructiveHint: false,
            idempotentHint: true,
            openWorldHint: false,
        });
        assert.equal(tool.inputSchema.additionalProperties, false);
        assert.ok(tool.description.endsWith(" Disclose incomplete coverage and read failures."));
    }
    assert.deepEqual(tools[3].inputSchema.required, ["kind", "id"]);
});

test("a successful call returns the answer as text and as the same structured value", async () => {
    const result = await client.callTool({ name: "list_projects", arguments: {} });
    assert.equal(result.isError, false);
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, "text");
    assert.ok(result.content[0].text.includes('"Plans\\/2025"'), "slashes reach the host escaped in the text");
    assert.deepEqual(result.structuredContent, JSON.parse(result.content[0].text));
    assert.equal(result.structuredContent.evidence[0].name, "Plans/2025");
    assert.equal(result.structuredContent.evidence[0].item_count, 2);
});

test("arguments reach the host unchanged", async () => {
    const args = { limit: 20, cursor: "a/b", include_descendants: false, source: "url" };
    const result = await client.callTool({ name: "list_items", arguments: args });
    assert.equal(result.isError, false);
    assert.deepEqual(result.structuredContent, { echo: args });
});

test("failures of the host come back as error results with their message", async () => {
    const stale = await client.callTool({ name: "search_items", arguments: { query: "budget" } });
    assert.deepEqual(stale, { content: [{ type: "text", text: messages.staleCursor }], isError: true });
    const unreadable = await client.callTool({ name: "get_item", arguments: { kind: "call", id: "c-1" } });
    assert.deepEqual(unreadable, { content: [{ type: "text", text: messages.readError }], isError: true });
});

test("an unknown tool is a protocol error", async () => {
    await assert.rejects(client.callTool({ name: "List_items", arguments: {} }), (error) => {
        assert.equal(error.code, -32602);
        assert.match(error.message, /Unknown read-only tool\./);
        return true;
    });
});
