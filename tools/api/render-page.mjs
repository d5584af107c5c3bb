// Writes one HTML page that renders the service's OpenAPI documents with Redoc, everything
// inside the page: Redoc's standalone bundle and the documents are inlined, so that the page
// fetches nothing when it is viewed, from a file or from any server. The page shows one
// document at a time; "?document=NAME" picks it, the first one by default.
//
//   node render-page.mjs OUTPUT.html NAME=TITLE=DOCUMENT.yaml...
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";

import yaml from "js-yaml";

const require = createRequire(import.meta.url);

// JSON to put inside a <script> element: no "</" can end it early, and the two line separators
// that JavaScript once took for line ends are escaped.
function scriptJson(value) {
  const text = JSON.stringify(value);
  return text
    .replaceAll("</", "<\\/")
    .replaceAll("\u2028", "\\u2028")
    .replaceAll("\u2029", "\\u2029");
}

function escapeHtml(text) {
  return text.replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll('"', "&quot;");
}

const [output, ...specs] = process.argv.slice(2);
if (output === undefined || specs.length === 0) {
  throw new Error("usage: render-page.mjs OUTPUT.html NAME=TITLE=DOCUMENT.yaml...");
}
const documents = specs.map((spec) => {
  const [name, title, path] = spec.split("=");
  if (name === undefined || title === undefined || path === undefined) {
    throw new Error(`not NAME=TITLE=DOCUMENT.yaml: ${spec}`);
  }
  return { name, title, path, content: yaml.load(readFileSync(path, "utf8")) };
});
const bundle = readFileSync(require.resolve("redoc/bundles/redoc.standalone.js"), "utf8");
// The bundle goes in as it is, so it must hold nothing that ends a <script> element.
if (/<\/script/i.test(bundle)) throw new Error("the Redoc bundle would end its <script> early");

// The browser loads nothing beyond the page: Redoc's own logo, for one, points elsewhere.
// Scripts and styles are those inside the page, and search runs in a worker made from a blob.
const policy = [
  "default-src 'none'",
  "script-src 'unsafe-inline'",
  "style-src 'unsafe-inline'",
  "img-src data:",
  "worker-src blob:",
].join("; ");

const links = documents
  .map((d) => `<a href="?document=${d.name}" data-document="${d.name}">${escapeHtml(d.title)}</a>`)
  .join("\n    ");
const byName = Object.fromEntries(documents.map((d) => [d.name, d.content]));

const page = `<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <meta http-equiv="Content-Security-Policy" content="${policy}">
  <title>${escapeHtml(documents[0].content.info.title)}: API documents</title>
  <style>
    body { margin: 0; font-family: sans-serif; }
    nav { display: flex; gap: 1.5em; padding: 0.6em 1.2em; background: #263238; }
    nav a { color: #cfd8dc; text-decoration: none; }
    nav a.shown { color: #ffffff; font-weight: bold; }
  </style>
</head>
<body>
  <nav>
    ${links}
  </nav>
  <div id="redoc"></div>
  <script>${bundle}</script>
  <script>
    const documents = ${scriptJson(byName)};
    const asked = new URLSearchParams(location.search).get("document");
    const shown = Object.hasOwn(documents, asked) ? asked : ${JSON.stringify(documents[0].name)};
    for (const link of document.querySelectorAll("nav a")) {
      link.classList.toggle("shown", link.dataset.document === shown);
    }
    Redoc.init(documents[shown], { expandResponses: "all", jsonSampleExpandLevel: "all" },
      document.getElementById("redoc"));
  </script>
</body>
</html>
`;
writeFileSync(output, page);
