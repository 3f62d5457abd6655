// Renders one chat template for a list of contexts with @huggingface/jinja, the outside
// reference the chat-template tests compare against.
// Reads {"template": "...", "contexts": [{...}, ...]} on standard input and writes a JSON list
// with, for each context, {"output": "..."} or {"error": "..."}.
"use strict";
const { Template } = require("@huggingface/jinja");

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => { input += chunk; });
process.stdin.on("end", () => {
  const request = JSON.parse(input);
  const results = [];
  let template = null;
  try {
    template = new Template(request.template);
  } catch (e) {
    for (const _ of request.contexts) results.push({ error: String(e.message || e) });
  }
  if (template) {
    for (const context of request.contexts) {
      try {
        results.push({ output: template.render(context) });
      } catch (e) {
        results.push({ error: String(e.message || e) });
      }
    }
  }
  process.stdout.write(JSON.stringify(results));
});
