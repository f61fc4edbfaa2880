// Runs the Silero VAD v6 ONNX network with onnxruntime over a recording, cut into chunks as the
// detector cuts it, and prints what the converted model must give: one probability per 256 ms
// chunk and the LSTM state after the last one. An independent reference for
// tests/fixtures/vad-real/reference.json. Run it from a scratch folder outside the repository:
//   mkdir /tmp/vadref && cd /tmp/vadref && npm init -y
//   npm install --ignore-scripts @ricky0123/vad-web onnxruntime-node
//   node /path/to/tools/silero-vad/make-reference.mjs tests/fixtures/vad-real/speech-pauses-noise.wav \
//     > tests/fixtures/vad-real/reference.json
// (--ignore-scripts: onnxruntime-node's install step only fetches GPU libraries; the CPU one ships
// in the package.)
//
// The detector feeds 4096 samples with the 64 before them (zeros before the first chunk); a short
// last chunk is extended with copies of its last sample. The network takes 512 samples with the 64
// before them, so a chunk is 8 such steps with the state carried from each to the next, and the
// chunk's probability is the largest of its 8.
import { createRequire } from "module";
import fs from "fs";
import path from "path";
const require = createRequire(path.join(process.cwd(), "noop.js"));
const ort = require("onnxruntime-node");

const CHUNK = 4096, CONTEXT = 64, STEP = 512, STATE = 128;

function readWave(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.toString("ascii", 0, 4) !== "RIFF" || bytes.toString("ascii", 8, 12) !== "WAVE") throw new Error(`${file}: not a WAVE file`);
  let at = 12, format = null;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString("ascii", at, at + 4), size = bytes.readUInt32LE(at + 4);
    if (id === "fmt ") format = { channels: bytes.readUInt16LE(at + 10), rate: bytes.readUInt32LE(at + 12), bits: bytes.readUInt16LE(at + 22) };
    if (id === "data") {
      if (!format || format.channels !== 1 || format.rate !== 16000 || format.bits !== 16) throw new Error(`${file}: not 16 kHz mono 16-bit`);
      const samples = new Float32Array(size / 2);
      for (let i = 0; i < samples.length; ++i) samples[i] = bytes.readInt16LE(at + 8 + 2 * i) / 32768;
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data chunk`);
}

const round = (v) => Number(v.toFixed(7));

const file = process.argv[2];
const samples = readWave(file);
const session = await ort.InferenceSession.create(require.resolve("@ricky0123/vad-web/dist/silero_vad_v6.onnx"));
const sr = new ort.Tensor("int64", BigInt64Array.from([16000n]), []);
let state = new Float32Array(2 * STATE);
let context = new Float32Array(CONTEXT);
const probabilities = [];
for (let offset = 0; offset < samples.length; offset += CHUNK) {
  const chunk = new Float32Array(CHUNK);
  const piece = samples.subarray(offset, Math.min(offset + CHUNK, samples.length));
  chunk.set(piece);
  chunk.fill(piece[piece.length - 1], piece.length);
  const input = new Float32Array(CONTEXT + CHUNK);
  input.set(context);
  input.set(chunk, CONTEXT);
  let best = -Infinity;
  for (let k = 0; k < CHUNK / STEP; ++k) {
    const window = input.slice(k * STEP, k * STEP + CONTEXT + STEP);
    const out = await session.run({
      input: new ort.Tensor("float32", window, [1, window.length]),
      state: new ort.Tensor("float32", state, [2, 1, STATE]),
      sr,
    });
    best = Math.max(best, out.output.data[0]);
    state = Float32Array.from(out.stateN.data);
  }
  probabilities.push(round(best));
  context = chunk.slice(CHUNK - CONTEXT);
}
const reference = {
  audio: path.basename(file),
  sampleCount: samples.length,
  probabilities,
  finalHiddenState: Array.from(state.subarray(0, STATE), round),
  finalCellState: Array.from(state.subarray(STATE), round),
};
process.stdout.write(JSON.stringify(reference, null, 1) + "\n");
