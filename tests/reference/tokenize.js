// Prints what Hugging Face's tokenizers library makes of a corpus, as the reference the
// tokenizer tests compare against: node tokenize.js <tokenizer.json> <corpus.json>.
// Output: a JSON array with, per text, the ids without and with special tokens and the
// decoding of each (keeping and skipping special tokens respectively).
'use strict';
const fs = require('fs');
const { Tokenizer } = require('@anush008/tokenizers');

async function main() {
  const [tokenizerPath, corpusPath] = process.argv.slice(2);
  const tokenizer = Tokenizer.fromFile(tokenizerPath);
  const texts = JSON.parse(fs.readFileSync(corpusPath, 'utf8'));
  const results = [];
  for (const text of texts) {
    const ids = (await tokenizer.encode(text, null, { addSpecialTokens: false })).getIds();
    const withSpecial = (await tokenizer.encode(text, null, { addSpecialTokens: true })).getIds();
    results.push({
      ids,
      idsWithSpecialTokens: withSpecial,
      decoded: await tokenizer.decode(ids, false),
      decodedSkippingSpecialTokens: await tokenizer.decode(withSpecial, true),
    });
  }
  process.stdout.write(JSON.stringify(results));
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + '\n');
  process.exit(1);
});
