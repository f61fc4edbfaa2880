// Produces tests/fixtures/tokenizers/sentencepiece/reference.json: the token ids that transformers.js
// (npm package @huggingface/transformers, an independent implementation of the tokenizer.json
// format) gives for every text of texts.json under every fixture tokenizer of that folder.
// Run it from a scratch folder outside the repository:
//   mkdir /tmp/ref && cd /tmp/ref && npm init -y && npm install --ignore-scripts @huggingface/transformers
//   node /path/to/tools/tokenizer-reference/make-sentencepiece-reference.mjs /path/to/tests/fixtures/tokenizers/sentencepiece
import { createRequire } from "module";
import fs from "fs";
import path from "path";
const require = createRequire(path.join(process.cwd(), "noop.js"));
const { PreTrainedTokenizer } = require("@huggingface/transformers");

const folder = process.argv[2];
const read = (...parts) => JSON.parse(fs.readFileSync(path.join(folder, ...parts), "utf8"));
const { models, texts } = read("texts.json");
const reference = {};
for (const model of models) {
  const tokenizer = new PreTrainedTokenizer(read(model, "tokenizer.json"), read(model, "tokenizer_config.json"));
  reference[model] = texts.map((text) => ({ text, ids: tokenizer.encode(text, { add_special_tokens: false }) }));
}
fs.writeFileSync(path.join(folder, "reference.json"), JSON.stringify(reference, null, 1) + "\n");
