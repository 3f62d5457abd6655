#!/usr/bin/python3
"""Writes tiny random sentence-embedding folders for the runtime's tests, with reference vectors.

Each folder has the sentence-transformers layout: config.json (model_type "bert"),
model.safetensors (F32, BF16 or F16), tokenizer.json (the WordPiece fixture of
tests/data/tokenizer/wordpiece), modules.json, 1_Pooling/config.json and, for some,
sentence_bert_config.json. reference.json holds, for a few id sequences, the sentence vector from
a plain float64 torch forward pass over exactly the weights the file holds: the BERT encoder
(post-norm blocks, GELU, absolute positions, token type 0, attention without a mask), then mean
or first-token pooling, then normalisation to unit length where modules.json lists it.

Usage: make_tiny_encoders.py OUTPUT_FOLDER
"""

import json
import os
import shutil
import struct
import sys

import torch

torch.set_grad_enabled(False)
torch.set_num_threads(1)
DT = torch.float64
HERE = os.path.dirname(os.path.abspath(__file__))
TOKENIZER = os.path.join(HERE, "..", "..", "data", "tokenizer", "wordpiece", "tokenizer.json")
STORAGE = {"F32": torch.float32, "BF16": torch.bfloat16, "F16": torch.float16}

# name, storage, hidden, heads, intermediate, layers, positions, max_seq_length (None: none),
# pooling, normalised, tensor-name prefix
MODELS = [
    ("bert-f32-mean-norm", "F32", 32, 4, 64, 2, 40, 24, "mean", True, ""),
    ("bert-bf16-cls", "BF16", 48, 3, 96, 2, 32, None, "cls", False, "bert."),
    ("bert-f32-cls-norm", "F32", 40, 5, 80, 3, 36, 30, "cls", True, ""),
    ("bert-bf16-mean", "BF16", 64, 2, 128, 2, 48, None, "mean", False, ""),
    ("bert-f16-mean-norm", "F16", 32, 2, 64, 2, 40, 20, "mean", True, "bert."),
]
CLS, SEP = 2, 3


def to_bytes(t, dtype_name):
    stored = t.to(STORAGE[dtype_name])
    if dtype_name == "F32":
        return stored.numpy().astype("<f4").tobytes()
    return stored.view(torch.int16).numpy().astype("<i2").tobytes()


def write_safetensors(path, tensors):
    """tensors: name -> (dtype name, tensor). No header padding: data may be unaligned."""
    header, offset, chunks = {}, 0, []
    for name, (dtype, t) in tensors.items():
        data = to_bytes(t, dtype)
        header[name] = {"dtype": dtype, "shape": list(t.shape),
                        "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        chunks.append(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for c in chunks:
            f.write(c)


def random_weights(hidden, inner, layers, positions, vocab, generator):
    def normal(*shape, std=1.0, mean=0.0):
        return torch.randn(*shape, generator=generator, dtype=DT) * std + mean

    w = {
        "embeddings.word_embeddings.weight": normal(vocab, hidden),
        "embeddings.position_embeddings.weight": normal(positions, hidden, std=0.5),
        "embeddings.token_type_embeddings.weight": normal(2, hidden, std=0.5),
        "embeddings.LayerNorm.weight": normal(hidden, std=0.2, mean=1.0),
        "embeddings.LayerNorm.bias": normal(hidden, std=0.1),
    }
    for i in range(layers):
        p = "encoder.layer.%d." % i
        for name, rows, cols in [("attention.self.query", hidden, hidden),
                                 ("attention.self.key", hidden, hidden),
                                 ("attention.self.value", hidden, hidden),
                                 ("attention.output.dense", hidden, hidden),
                                 ("intermediate.dense", inner, hidden),
                                 ("output.dense", hidden, inner)]:
            w[p + name + ".weight"] = normal(rows, cols, std=cols ** -0.5)
            w[p + name + ".bias"] = normal(rows, std=0.1)
        for norm in ["attention.output.LayerNorm", "output.LayerNorm"]:
            w[p + norm + ".weight"] = normal(hidden, std=0.2, mean=1.0)
            w[p + norm + ".bias"] = normal(hidden, std=0.1)
    # An unused pooler, as BERT checkpoints carry: the loader must leave it alone.
    w["pooler.dense.weight"] = normal(hidden, hidden, std=0.1)
    w["pooler.dense.bias"] = normal(hidden, std=0.1)
    return w


def forward(w, heads, ids, pooling, normalised):
    eps = 1e-12
    n = len(ids)
    hidden = w["embeddings.word_embeddings.weight"].shape[1]
    d = hidden // heads
    F = torch.nn.functional

    def ln(x, name):
        return F.layer_norm(x, (hidden,), w[name + ".weight"], w[name + ".bias"], eps)

    def linear(x, name):
        return x @ w[name + ".weight"].T + w[name + ".bias"]

    x = (w["embeddings.word_embeddings.weight"][ids] +
         w["embeddings.position_embeddings.weight"][:n] +
         w["embeddings.token_type_embeddings.weight"][0])
    x = ln(x, "embeddings.LayerNorm")
    i = 0
    while "encoder.layer.%d.attention.self.query.weight" % i in w:
        p = "encoder.layer.%d." % i
        q = linear(x, p + "attention.self.query").view(n, heads, d).transpose(0, 1)
        k = linear(x, p + "attention.self.key").view(n, heads, d).transpose(0, 1)
        v = linear(x, p + "attention.self.value").view(n, heads, d).transpose(0, 1)
        weights = torch.softmax(q @ k.transpose(1, 2) / d ** 0.5, dim=-1)
        attended = (weights @ v).transpose(0, 1).reshape(n, hidden)
        x = ln(x + linear(attended, p + "attention.output.dense"), p + "attention.output.LayerNorm")
        inner = F.gelu(linear(x, p + "intermediate.dense"))
        x = ln(x + linear(inner, p + "output.dense"), p + "output.LayerNorm")
        i += 1
    pooled = x.mean(dim=0) if pooling == "mean" else x[0]
    if normalised:
        pooled = F.normalize(pooled, p=2.0, dim=0, eps=1e-12)
    return pooled


def build(out_dir, spec, vocab, seed):
    (name, form, hidden, heads, inner, layers, positions, max_seq, pooling, normalised,
     prefix) = spec
    folder = os.path.join(out_dir, name)
    os.makedirs(os.path.join(folder, "1_Pooling"), exist_ok=True)
    generator = torch.Generator().manual_seed(seed)
    master = random_weights(hidden, inner, layers, positions, vocab, generator)
    # The reference runs on exactly the stored values.
    stored = {k: v.to(STORAGE[form]).to(DT) for k, v in master.items()}
    write_safetensors(os.path.join(folder, "model.safetensors"),
                      {prefix + k: (form, v) for k, v in stored.items()})

    config = {"architectures": ["BertModel"], "model_type": "bert", "hidden_size": hidden,
              "num_hidden_layers": layers, "num_attention_heads": heads,
              "intermediate_size": inner, "hidden_act": "gelu",
              "max_position_embeddings": positions, "type_vocab_size": 2, "vocab_size": vocab,
              "layer_norm_eps": 1e-12, "position_embedding_type": "absolute",
              "hidden_dropout_prob": 0.1, "attention_probs_dropout_prob": 0.1,
              "torch_dtype": {"F32": "float32", "BF16": "bfloat16", "F16": "float16"}[form]}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    shutil.copyfile(TOKENIZER, os.path.join(folder, "tokenizer.json"))
    modules = [{"idx": 0, "name": "0", "path": "", "type": "sentence_transformers.models.Transformer"},
               {"idx": 1, "name": "1", "path": "1_Pooling", "type": "sentence_transformers.models.Pooling"}]
    if normalised:
        modules.append({"idx": 2, "name": "2", "path": "2_Normalize",
                        "type": "sentence_transformers.models.Normalize"})
    with open(os.path.join(folder, "modules.json"), "w") as f:
        json.dump(modules, f, indent=2)
    with open(os.path.join(folder, "1_Pooling", "config.json"), "w") as f:
        json.dump({"word_embedding_dimension": hidden,
                   "pooling_mode_cls_token": pooling == "cls",
                   "pooling_mode_mean_tokens": pooling == "mean",
                   "pooling_mode_max_tokens": False,
                   "pooling_mode_mean_sqrt_len_tokens": False}, f, indent=2)
    max_length = positions
    if max_seq is not None:
        max_length = max_seq
        with open(os.path.join(folder, "sentence_bert_config.json"), "w") as f:
            json.dump({"max_seq_length": max_seq, "do_lower_case": False}, f)

    inputs = []
    for length in [1, 2, 5, 17, max_length]:
        body = torch.randint(5, vocab, (max(0, length - 2),), generator=generator).tolist()
        ids = [CLS] + body + [SEP] if length >= 2 else [CLS]
        vector = forward(stored, heads, ids, pooling, normalised)
        inputs.append({"ids": ids, "vector": vector.tolist()})
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump({"maxLength": max_length, "inputs": inputs}, f)


def main():
    out_dir = sys.argv[1]
    with open(TOKENIZER) as f:
        vocab = len(json.load(f)["model"]["vocab"])
    for seed, spec in enumerate(MODELS):
        build(out_dir, spec, vocab, 1000 + seed)


if __name__ == "__main__":
    main()
