#!/usr/bin/python3
"""Writes tiny random model folders for the runtime's tests, with reference outputs.

For each family (llama, mistral, qwen2, qwen3) and each storage form (F32, BF16, affine 4- and
8-bit) it writes config.json, model.safetensors, tokenizer.json, tokenizer_config.json and
generation_config.json, plus reference.json: the prompt ids, the logits of the last prompt
token and 32 greedy tokens, all from a plain float64 torch forward pass over exactly the weights
the file holds (quantised layers dequantised from their stored codes, scales and biases).

The runtime keeps its key/value cache in half precision, so the reference computes two sets of
logits: "logits" with exact keys and values, and "logits_half_cache" with keys and values
rounded to float16 where the runtime stores them. Greedy tokens follow the latter; each model's
seed is chosen so that no greedy step is a near tie.

Usage: make_tiny_models.py OUTPUT_FOLDER
"""

import json
import math
import os
import struct
import sys

import torch

torch.set_grad_enabled(False)
torch.set_num_threads(1)  # the tensors are tiny: threads only add overhead
DT = torch.float64

# ---------------------------------------------------------------- tokenizer files


def byte_to_unicode():
    """The byte-level alphabet: printable bytes map to themselves, the rest to U+0100 + n."""
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    mapping, extra = {}, 0
    for b in range(256):
        if b in printable:
            mapping[b] = chr(b)
        else:
            mapping[b] = chr(256 + extra)
            extra += 1
    return mapping


MERGES = [("Ġ", "t"), ("h", "e"), ("Ġt", "he"), ("i", "n"), ("a", "n"), ("e", "r"), ("o", "n"),
          ("Ġ", "a"), ("r", "e"), ("o", "u"), ("Ġ", "s"), ("e", "n"), ("a", "t"), ("Ġ", "w"),
          ("Ġa", "n"), ("in", "g"), ("Ġ", "b"), ("Ġ", "c"), ("o", "r"), ("i", "s")]
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]

CHAT_TEMPLATE = (
    "{%- for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>\\n' }}"
    "{%- endfor %}"
    "{%- if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}"
    "{%- if enable_thinking is defined and enable_thinking is false %}"
    "{{ '<think>\\n\\n</think>\\n\\n' }}{%- endif %}{%- endif %}")


def tokenizer_files():
    alphabet = byte_to_unicode()
    vocab = {alphabet[b]: b for b in range(256)}
    for a, b in MERGES:
        vocab[a + b] = len(vocab)
    added = []
    for token in SPECIALS:
        added.append({"id": len(vocab), "content": token, "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": False, "special": True})
        vocab[token] = len(vocab)
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                  "use_regex": True}
    tokenizer = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": None, "pre_tokenizer": byte_level, "post_processor": byte_level,
        "decoder": byte_level,
        "model": {"type": "BPE", "dropout": None, "unk_token": None,
                  "continuing_subword_prefix": None, "end_of_word_suffix": None,
                  "fuse_unk": False, "byte_fallback": False,
                  "vocab": {k: v for k, v in vocab.items() if k not in SPECIALS},
                  "merges": [a + " " + b for a, b in MERGES]},
    }
    config = {
        "bos_token": None, "eos_token": "<|im_end|>", "pad_token": "<|endoftext|>",
        "unk_token": None, "add_bos_token": False, "model_max_length": 4096,
        "tokenizer_class": "Qwen2Tokenizer", "chat_template": CHAT_TEMPLATE,
        "added_tokens_decoder": {str(t["id"]): {k: v for k, v in t.items() if k != "id"}
                                 for t in added},
    }
    return tokenizer, config, len(vocab)


# ---------------------------------------------------------------- models

FAMILIES = {
    # llama: untied, llama3 rope scaling, attention and MLP biases, a prompt longer than one
    # prefill step.
    "llama": dict(model_type="llama", hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                  num_attention_heads=4, num_key_value_heads=2, rms_norm_eps=1e-5,
                  rope_theta=500000.0, attention_bias=True, mlp_bias=True,
                  rope_scaling={"rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1.0,
                                "high_freq_factor": 4.0, "original_max_position_embeddings": 64},
                  tie_word_embeddings=False),
    # mistral: tied, linear rope scaling (older "type" key).
    "mistral": dict(model_type="mistral", hidden_size=64, intermediate_size=128,
                    num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=1,
                    rms_norm_eps=1e-5, rope_theta=10000.0,
                    rope_scaling={"type": "linear", "factor": 2.0}, tie_word_embeddings=True,
                    sliding_window=None),
    # qwen2: q/k/v biases, tied, sliding window switched off.
    "qwen2": dict(model_type="qwen2", hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                  num_attention_heads=4, num_key_value_heads=2, rms_norm_eps=1e-6,
                  rope_theta=1000000.0, tie_word_embeddings=True, use_sliding_window=False,
                  sliding_window=32, max_window_layers=2),
    # qwen3: per-head q/k norms, head_dim 32 with 4 heads over a hidden size of 64, untied.
    "qwen3": dict(model_type="qwen3", hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                  num_attention_heads=4, num_key_value_heads=2, head_dim=32, rms_norm_eps=1e-6,
                  rope_theta=1000000.0, attention_bias=False, tie_word_embeddings=False),
}

# Storage forms. Quantised forms quantise every linear layer and the embedding; one layer uses
# an override with other bits and group size.
FORMS = {
    "f32": dict(dtype="F32"),
    "bf16": dict(dtype="BF16"),
    "q4": dict(dtype="BF16", bits=4, group_size=64,
               override=("model.layers.1.mlp.down_proj", 8, 128)),
    "q8": dict(dtype="F16", bits=8, group_size=32,
               override=("model.layers.0.self_attn.o_proj", 4, 32)),
}


def linear_names(config, layer):
    prefix = f"model.layers.{layer}"
    return [f"{prefix}.self_attn.{p}" for p in ("q_proj", "k_proj", "v_proj", "o_proj")] + \
           [f"{prefix}.mlp.{p}" for p in ("gate_proj", "up_proj", "down_proj")]


def random_weights(config, vocab, generator):
    """Float64 master weights: name -> tensor (linear weights [out, in])."""
    h, inter = config["hidden_size"], config["intermediate_size"]
    heads, kv = config["num_attention_heads"], config["num_key_value_heads"]
    d = config.get("head_dim", h // heads)

    def normal(*shape, std=1.0):
        return torch.randn(*shape, generator=generator, dtype=DT) * std

    w = {"model.embed_tokens.weight": normal(vocab, h, std=0.5),
         "model.norm.weight": 1 + 0.1 * normal(h)}
    if not config["tie_word_embeddings"]:
        w["lm_head.weight"] = normal(vocab, h, std=1 / math.sqrt(h))
    attn_bias = config.get("attention_bias", False)
    qkv_bias = config["model_type"] == "qwen2" or attn_bias
    for layer in range(config["num_hidden_layers"]):
        p = f"model.layers.{layer}"
        shapes = {"self_attn.q_proj": (heads * d, h), "self_attn.k_proj": (kv * d, h),
                  "self_attn.v_proj": (kv * d, h), "self_attn.o_proj": (h, heads * d),
                  "mlp.gate_proj": (inter, h), "mlp.up_proj": (inter, h),
                  "mlp.down_proj": (h, inter)}
        for name, (out, inp) in shapes.items():
            w[f"{p}.{name}.weight"] = normal(out, inp, std=1 / math.sqrt(inp))
        for name in ("self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj"):
            if qkv_bias:
                w[f"{p}.{name}.bias"] = 0.1 * normal(shapes[name][0])
        if attn_bias:
            w[f"{p}.self_attn.o_proj.bias"] = 0.1 * normal(h)
        if config.get("mlp_bias", False):
            for name in ("mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"):
                w[f"{p}.{name}.bias"] = 0.1 * normal(shapes[name][0])
        w[f"{p}.input_layernorm.weight"] = 1 + 0.1 * normal(h)
        w[f"{p}.post_attention_layernorm.weight"] = 1 + 0.1 * normal(h)
        if config["model_type"] == "qwen3":
            w[f"{p}.self_attn.q_norm.weight"] = 1 + 0.1 * normal(d)
            w[f"{p}.self_attn.k_norm.weight"] = 1 + 0.1 * normal(d)
    return w


def round_to(t, dtype):
    return t.to(dtype).to(DT)


def quantize(weight, bits, group_size, scale_dtype, generator):
    """Group-wise affine quantisation. Returns (packed U32 words, scales, biases, dequantised).

    About half the groups get a negative scale (codes counted down from the maximum), as real
    conversions produce, so that the runtime must not assume positive scales."""
    out, inp = weight.shape
    levels = (1 << bits) - 1
    g = weight.reshape(out, inp // group_size, group_size)
    low, high = g.min(dim=-1).values, g.max(dim=-1).values
    scale = (high - low).clamp(min=1e-8) / levels
    bias = low.clone()
    flip = torch.rand(scale.shape, generator=generator) < 0.5
    scale = torch.where(flip, -scale, scale)
    bias = torch.where(flip, high, bias)
    scale, bias = round_to(scale, scale_dtype), round_to(bias, scale_dtype)
    q = torch.round((g - bias[..., None]) / scale[..., None]).clamp(0, levels).to(torch.int64)
    dequantised = (scale[..., None] * q + bias[..., None]).reshape(out, inp)
    q = q.reshape(out, inp)
    per_word = 32 // bits
    q = q.reshape(out, inp // per_word, per_word)
    words = torch.zeros(out, inp // per_word, dtype=torch.int64)
    for i in range(per_word):
        words |= q[..., i] << (i * bits)
    return words, scale, bias, dequantised


STORAGE = {"F32": torch.float32, "BF16": torch.bfloat16, "F16": torch.float16}


def to_bytes(t, dtype_name):
    if dtype_name == "U32":
        return t.to(torch.int64).numpy().astype("<u4").tobytes()
    stored = t.to(STORAGE[dtype_name])
    if dtype_name == "F32":
        return stored.numpy().astype("<f4").tobytes()
    return stored.view(torch.int16).numpy().astype("<i2").tobytes()


def write_safetensors(path, tensors):
    """tensors: name -> (dtype name, shape, bytes). No header padding: data may be unaligned."""
    header, offset, chunks = {"__metadata__": {"format": "mlx"}}, 0, []
    for name, (dtype, shape, data) in tensors.items():
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        chunks.append(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for c in chunks:
            f.write(c)


def store(config, master, form, generator):
    """Returns (tensors to write, weights the reference uses, quantisation entry or None)."""
    dtype = form["dtype"]
    tensors, used = {}, {}
    bits = form.get("bits")
    quant = None
    if bits:
        quant = {"group_size": form["group_size"], "bits": bits}
        name, o_bits, o_group = form["override"]
        quant[name] = {"group_size": o_group, "bits": o_bits}
    for name, w in master.items():
        module = name[: -len(".weight")] if name.endswith(".weight") else None
        is_linear = w.dim() == 2
        if bits and is_linear:
            b, gs = bits, form["group_size"]
            if module in quant:
                b, gs = quant[module]["bits"], quant[module]["group_size"]
            words, scales, biases, deq = quantize(w, b, gs, STORAGE[dtype], generator)
            tensors[name] = ("U32", words.shape, to_bytes(words, "U32"))
            tensors[module + ".scales"] = (dtype, scales.shape, to_bytes(scales, dtype))
            tensors[module + ".biases"] = (dtype, biases.shape, to_bytes(biases, dtype))
            used[name] = deq
        else:
            tensors[name] = (dtype, w.shape, to_bytes(w, dtype))
            used[name] = round_to(w, STORAGE[dtype])
    return tensors, used, quant


# ---------------------------------------------------------------- reference forward pass


def rms_norm(x, weight, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * weight


def inverse_frequencies(config, d):
    theta = config["rope_theta"]
    inv = 1.0 / theta ** (torch.arange(0, d, 2, dtype=DT) / d)
    scaling = config.get("rope_scaling") or {}
    kind = scaling.get("rope_type", scaling.get("type"))
    if kind == "llama3":
        factor, low, high = scaling["factor"], scaling["low_freq_factor"], scaling["high_freq_factor"]
        orig = scaling["original_max_position_embeddings"]
        wavelength = 2 * math.pi / inv
        smooth = (orig / wavelength - low) / (high - low)
        mid = inv * ((1 - smooth) / factor + smooth)
        inv = torch.where(wavelength > orig / low, inv / factor,
                          torch.where(wavelength < orig / high, inv, mid))
    return inv


def rotate(x, positions, config, d):
    """x: [T, heads, d], rotate-half pairing of i with i + d/2."""
    scaling = config.get("rope_scaling") or {}
    pos = positions.to(DT)
    if scaling.get("rope_type", scaling.get("type")) == "linear":
        pos = pos / scaling["factor"]
    freqs = pos[:, None] * inverse_frequencies(config, d)[None, :]
    emb = torch.cat([freqs, freqs], dim=-1)
    cos, sin = emb.cos()[:, None, :], emb.sin()[:, None, :]
    x1, x2 = x[..., : d // 2], x[..., d // 2:]
    return x * cos + torch.cat([-x2, x1], dim=-1) * sin


def forward(config, w, ids, half_cache, cache=None):
    """Logits of every position of the new token ids, float64. `cache` (a list, filled on the
    first call) holds each layer's rotated keys and values of the earlier positions."""
    h, heads, kv = config["hidden_size"], config["num_attention_heads"], config["num_key_value_heads"]
    d = config.get("head_dim", h // heads)
    eps = config["rms_norm_eps"]
    t = len(ids)
    start = cache[0][0].shape[0] if cache else 0
    x = w["model.embed_tokens.weight"][torch.tensor(ids)]
    positions = torch.arange(start, start + t)
    mask = torch.full((t, start + t), float("-inf"), dtype=DT).triu(start + 1)

    def linear(name, v):
        y = v @ w[name + ".weight"].T
        return y + w[name + ".bias"] if name + ".bias" in w else y

    for layer in range(config["num_hidden_layers"]):
        p = f"model.layers.{layer}"
        n = rms_norm(x, w[f"{p}.input_layernorm.weight"], eps)
        q = linear(f"{p}.self_attn.q_proj", n).reshape(t, heads, d)
        k = linear(f"{p}.self_attn.k_proj", n).reshape(t, kv, d)
        v = linear(f"{p}.self_attn.v_proj", n).reshape(t, kv, d)
        if config["model_type"] == "qwen3":
            q = rms_norm(q, w[f"{p}.self_attn.q_norm.weight"], eps)
            k = rms_norm(k, w[f"{p}.self_attn.k_norm.weight"], eps)
        q, k = rotate(q, positions, config, d), rotate(k, positions, config, d)
        if half_cache:
            k, v = round_to(k, torch.float16), round_to(v, torch.float16)
        if cache is not None:
            if len(cache) <= layer:
                cache.append((k[:0], v[:0]))
            k, v = torch.cat([cache[layer][0], k]), torch.cat([cache[layer][1], v])
            cache[layer] = (k, v)
        group = heads // kv
        k = k.repeat_interleave(group, dim=1)
        v = v.repeat_interleave(group, dim=1)
        scores = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(d) + mask
        attn = torch.einsum("hqk,khd->qhd", scores.softmax(-1), v).reshape(t, heads * d)
        x = x + linear(f"{p}.self_attn.o_proj", attn)
        n = rms_norm(x, w[f"{p}.post_attention_layernorm.weight"], eps)
        gate = linear(f"{p}.mlp.gate_proj", n)
        x = x + linear(f"{p}.mlp.down_proj", torch.nn.functional.silu(gate) * linear(f"{p}.mlp.up_proj", n))
    x = rms_norm(x, w["model.norm.weight"], eps)
    head = w.get("lm_head.weight", w["model.embed_tokens.weight"])
    return x @ head.T


def top_gap(logits):
    top = logits.topk(2).values
    return float(top[0] - top[1])


def greedy(config, w, prompt, steps):
    cache, new, gaps = [], list(prompt), []
    generated = []
    for _ in range(steps):
        logits = forward(config, w, new, half_cache=True, cache=cache)[-1]
        gaps.append(top_gap(logits))
        generated.append(int(logits.argmax()))
        new = [generated[-1]]
    return generated, min(gaps)


# ---------------------------------------------------------------- main


def build(out_dir, family, form_name, tokenizer, tokenizer_config, vocab):
    config = dict(FAMILIES[family])
    config.update(vocab_size=vocab, max_position_embeddings=4096, hidden_act="silu",
                  bos_token_id=None, eos_token_id=vocab - 1, torch_dtype="float32")
    form = FORMS[form_name]
    prompt_length = 600 if family == "llama" and form_name == "f32" else 13
    base_seed = sum(map(ord, family + form_name)) * 1000
    for attempt in range(50):
        generator = torch.Generator().manual_seed(base_seed + attempt)
        master = random_weights(config, vocab, generator)
        tensors, used, quant = store(config, master, form, generator)
        prompt = torch.randint(0, vocab - len(SPECIALS), (prompt_length,), generator=generator).tolist()
        exact = forward(config, used, prompt, half_cache=False)[-1]
        half = forward(config, used, prompt, half_cache=True)[-1]
        tokens, gap = greedy(config, used, prompt, 32)
        if gap > 2e-3 and top_gap(half) > 2e-3:
            break
    else:
        raise SystemExit(f"no seed without near ties for {family}-{form_name}")
    if quant:
        config["quantization"] = quant
        config["quantization_config"] = quant
    folder = os.path.join(out_dir, f"{family}-{form_name}")
    os.makedirs(folder, exist_ok=True)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump(tokenizer_config, f, indent=2)
    # The end token as a number here; the tokenizer's own end token is <|im_end|>.
    with open(os.path.join(folder, "generation_config.json"), "w") as f:
        json.dump({"eos_token_id": vocab - 3}, f)
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump({"prompt_ids": prompt, "logits": exact.tolist(), "logits_half_cache": half.tolist(),
                   "greedy_ids": tokens, "min_greedy_gap": gap}, f)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out_dir = sys.argv[1]
    tokenizer, tokenizer_config, vocab = tokenizer_files()
    for family in FAMILIES:
        for form_name in FORMS:
            build(out_dir, family, form_name, tokenizer, tokenizer_config, vocab)


if __name__ == "__main__":
    main()
