// Lints every Python file of the project with ruff's WebAssembly build
// (tools/ruff, installed by scripts/setup.sh) and the settings of ruff.toml
// at the repository root. Prints "file:line:col: code message" for each
// finding and exits 1 when there is any.
//
//   node scripts/ruff-check.mjs [FILE...]     default: every Python file git knows

import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const repo = join(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(join(repo, "tools", "ruff", "package.json"));
const ruff = require("@astral-sh/ruff-wasm-nodejs");
const { parse } = require("smol-toml");

// The wasm build checks one source text at a time and knows no file names,
// so settings that depend on a file's path cannot apply; refuse them rather
// than ignore them silently.
function settings() {
  const config = parse(readFileSync(join(repo, "ruff.toml"), "utf8"));
  for (const key of ["exclude", "extend-exclude", "include", "extend-include"]) {
    if (key in config) throw new Error(`ruff.toml: "${key}" is not supported here`);
  }
  if (config.lint && "per-file-ignores" in config.lint) {
    throw new Error('ruff.toml: "lint.per-file-ignores" is not supported here; use noqa comments');
  }
  return config;
}

// Every Python file in git's view of the tree (tracked, or new and not
// ignored; deleted ones left out), so that build and cache folders stay out.
function pythonFiles() {
  const out = execFileSync("git", ["ls-files", "-z", "--cached", "--others", "--exclude-standard",
                                   "--", "*.py"], { cwd: repo, encoding: "utf8" });
  return out.split("\0").filter((f) => f !== "" && existsSync(join(repo, f))).sort();
}

function main(args) {
  const workspace = new ruff.Workspace(settings(), ruff.PositionEncoding.Utf32);
  const files = args.length > 0 ? args.map((f) => relative(repo, f)) : pythonFiles();
  let findings = 0;
  for (const file of files) {
    const source = readFileSync(join(repo, file), "utf8");
    const diagnostics = workspace.check(source);
    for (const d of diagnostics) {
      const where = d.start_location;
      console.log(`${file}:${where.row}:${where.column}: ${d.code ?? "syntax"} ${d.message}`);
      findings++;
    }
  }
  console.log(`ruff ${ruff.Workspace.version()}: ${files.length} files, ${findings} findings`);
  return findings === 0 ? 0 : 1;
}

try {
  process.exitCode = main(process.argv.slice(2));
} catch (e) {
  console.error(`ruff check: ${e.message}`);
  process.exitCode = 2;
}
