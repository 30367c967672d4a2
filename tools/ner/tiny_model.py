#!/usr/bin/python3
"""Tiny named-entity models for the engine's tests, their numpy forward pass and a model hub.

  tiny_model.py make DIR --backbone xlmr|distilbert [--seed N] [--crafted] [--max-pos N]
      writes config.json, model.safetensors and tokenizer.json into DIR. Random weights by
      default; --crafted gives weights whose predictions are known: every word of CRAFTED_TAGS
      is tagged with its label, every other token "O". --max-pos sets the number of position
      embeddings (260 by default).
  tiny_model.py forward DIR IN OUT
      reads {"ids": [[...]], "mask": [[...]]} from IN and writes {"logits": [[[...]]]} to OUT,
      computed in float64 with numpy from DIR's weights.
  tiny_model.py serve ROOT
      serves ROOT/{owner}/{name}/{file} as /{owner}/{name}/resolve/main/{file} on 127.0.0.1,
      prints the port, and stops when its standard input closes (or after 300 s). A file beside
      the served one named {file}.truncate makes the answer announce the whole length but send
      half; {file}.status holds a status code to answer instead. Every request path is appended
      to ROOT/requests.log.
"""

import argparse
import base64
import http.server
import json
import os
import struct
import sys
import threading

import numpy as np

WORDS = ["Alice", "Bob", "Smith", "lives", "in", "Paris", "Berlin", "and", "works", "at",
         "Acme", "Corp", "the", "a", "river", "call", "me", "Task", "complete", "."]
PIECES = ["ing", "er", "s", "ed"]
CHARS = list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")

# The crafted model's tags, by word; the XLM-R label set.
XLMR_LABELS = ["O", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC"]
CRAFTED_TAGS = {"Alice": "B-PER", "Bob": "B-PER", "Smith": "I-PER", "Paris": "B-LOC",
                "Berlin": "B-LOC", "Acme": "B-ORG", "Corp": "I-ORG"}

HIDDEN, HEADS, LAYERS, FFN = 16, 2, 2, 32


# The XLM-R tokenizer's character map: a compatibility form to what it normalizes to.
CHARSMAP = {"\uff21": "A", "\ufb01": "fi", "\u2460": "1"}


def double_array(keys):
    """A double-array trie over the UTF-8 bytes of `keys` (bytes -> value): each unit holds its
    label in the low byte, a has-leaf flag in bit 8 and the XOR offset of its children in bits
    10 and up; a key's value sits in the child of label 0, flagged by bit 31."""
    root = {}
    for key, value in keys.items():
        node = root
        for b in key:
            node = node.setdefault(b, {})
        node[None] = value
    units, used = {0: 0}, {0}

    def place(node, pos):
        labels = sorted(k for k in node if k is not None)
        wanted = labels + ([0] if None in node else [])
        off = 1
        while any((pos ^ off ^ c) in used for c in wanted):
            off += 1
        assert off < (1 << 21)
        units[pos] |= (off << 10) | ((None in node) << 8)
        for c in wanted:
            used.add(pos ^ off ^ c)
        if None in node:
            units[pos ^ off] = (1 << 31) | node[None]
        for c in labels:
            units[pos ^ off ^ c] = c
        for c in labels:
            place(node[c], pos ^ off ^ c)

    place(root, 0)
    return [units.get(i, 0) for i in range(max(units) + 1)]


def precompiled_charsmap(mapping):
    replacements, keys = b"", {}
    for src, dst in mapping.items():
        keys[src.encode()] = len(replacements)
        replacements += dst.encode() + b"\0"
    trie = b"".join(struct.pack("<I", u) for u in double_array(keys))
    return base64.b64encode(struct.pack("<I", len(trie)) + trie + replacements).decode()


def unigram_vocab():
    vocab = [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["\u2581", -2.0]]
    vocab += [["\u2581" + w, -1.0] for w in WORDS]
    vocab += [[p, -3.0] for p in PIECES]
    vocab += [[c, -5.0] for c in CHARS]
    vocab += [["\u2581" + c, -5.5] for c in CHARS]
    return vocab


def wordpiece_vocab():
    tokens = ["[PAD]", "[UNK]", "[CLS]", "[SEP]"] + WORDS + ["##" + p for p in PIECES]
    tokens += CHARS + ["##" + c for c in CHARS]
    return {t: i for i, t in enumerate(tokens)}


def tokenizer_json(backbone):
    if backbone == "xlmr":
        vocab = unigram_vocab()
        return {
            "version": "1.0", "truncation": None, "padding": None,
            "added_tokens": [{"id": i, "content": t, "special": True}
                             for i, t in enumerate(["<s>", "<pad>", "</s>", "<unk>"])],
            "normalizer": {"type": "Sequence", "normalizers": [
                {"type": "Precompiled", "precompiled_charsmap": precompiled_charsmap(CHARSMAP)},
                {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
            "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581",
                              "prepend_scheme": "always", "split": True},
            "post_processor": {
                "type": "TemplateProcessing",
                "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                           {"Sequence": {"id": "A", "type_id": 0}},
                           {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                "pair": [],
                "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                                   "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}},
            "decoder": None,
            "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab, "byte_fallback": False},
        }
    vocab = wordpiece_vocab()
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [{"id": vocab[t], "content": t, "special": True}
                         for t in ["[PAD]", "[UNK]", "[CLS]", "[SEP]"]],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": False},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", vocab["[SEP]"]],
                           "cls": ["[CLS]", vocab["[CLS]"]]},
        "decoder": None,
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def names(backbone, layers):
    """Tensor names and shapes of the backbone, the embeddings first."""
    if backbone == "xlmr":
        e, layer = "roberta.embeddings.", "roberta.encoder.layer.{}."
        parts = [("attention.self.query", 1), ("attention.self.key", 1),
                 ("attention.self.value", 1), ("attention.output.dense", 1),
                 ("attention.output.LayerNorm", 0), ("intermediate.dense", 2),
                 ("output.dense", 3), ("output.LayerNorm", 0)]
    else:
        e, layer = "distilbert.embeddings.", "distilbert.transformer.layer.{}."
        parts = [("attention.q_lin", 1), ("attention.k_lin", 1), ("attention.v_lin", 1),
                 ("attention.out_lin", 1), ("sa_layer_norm", 0), ("ffn.lin1", 2),
                 ("ffn.lin2", 3), ("output_layer_norm", 0)]
    return e, [[(layer.format(i) + p, kind) for p, kind in parts] for i in range(layers)]


def make_weights(backbone, vocab_size, labels, rng, crafted, token_labels, max_pos):
    w = {}
    e, layers = names(backbone, LAYERS)
    scale = 0.0 if crafted else 0.5
    w[e + "word_embeddings.weight"] = rng.normal(0, 1, (vocab_size, HIDDEN))
    w[e + "position_embeddings.weight"] = rng.normal(0, scale, (max_pos, HIDDEN))
    if backbone == "xlmr":
        w[e + "token_type_embeddings.weight"] = rng.normal(0, scale, (1, HIDDEN))
    w[e + "LayerNorm.weight"] = 1 + rng.normal(0, scale * 0.2, HIDDEN)
    w[e + "LayerNorm.bias"] = rng.normal(0, scale * 0.2, HIDDEN)
    shapes = {1: (HIDDEN, HIDDEN), 2: (FFN, HIDDEN), 3: (HIDDEN, FFN)}
    for layer in layers:
        for name, kind in layer:
            if kind == 0:
                w[name + ".weight"] = 1 + rng.normal(0, scale * 0.2, HIDDEN)
                w[name + ".bias"] = rng.normal(0, scale * 0.2, HIDDEN)
            else:
                w[name + ".weight"] = rng.normal(0, scale * 0.5, shapes[kind])
                w[name + ".bias"] = rng.normal(0, scale * 0.2, shapes[kind][0])
    w["classifier.weight"] = rng.normal(0, 1, (len(labels), HIDDEN))
    w["classifier.bias"] = rng.normal(0, 0.1, len(labels))
    if crafted:
        # Token t points along the axis of its label; with every layer adding nothing and the
        # head reading those axes, the label is the prediction.
        word = np.zeros((vocab_size, HIDDEN))
        for t in range(vocab_size):
            word[t, token_labels.get(t, 0)] = 8.0
        w[e + "word_embeddings.weight"] = word
        w["classifier.weight"] = np.eye(len(labels), HIDDEN)
        w["classifier.bias"] = np.zeros(len(labels))
    return w


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        data = np.ascontiguousarray(tensors[name], dtype="<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(tensors[name].shape),
                        "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)


def read_safetensors(path):
    with open(path, "rb") as f:
        raw = f.read()
    (n,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8:8 + n])
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        b, e = info["data_offsets"]
        out[name] = np.frombuffer(raw[8 + n + b:8 + n + e], dtype="<f4").reshape(info["shape"])
    return out


def make(args):
    os.makedirs(args.dir, exist_ok=True)
    rng = np.random.default_rng(args.seed)
    tok = tokenizer_json(args.backbone)
    if args.backbone == "xlmr":
        vocab_size = len(tok["model"]["vocab"])
        piece_ids = {p: i for i, (p, _) in enumerate(tok["model"]["vocab"])}
        token_labels = {piece_ids["\u2581" + w]: XLMR_LABELS.index(t) for w, t in CRAFTED_TAGS.items()}
        labels = XLMR_LABELS
        config = {"model_type": "xlm-roberta", "hidden_size": HIDDEN, "layer_norm_eps": 1e-5,
                  "attention_probs_dropout_prob": 0.1, "hidden_dropout_prob": 0.1,
                  "num_attention_heads": HEADS, "position_embedding_type": "absolute",
                  "intermediate_size": FFN, "hidden_act": "gelu", "num_hidden_layers": LAYERS,
                  "vocab_size": vocab_size, "max_position_embeddings": args.max_pos,
                  "type_vocab_size": 1, "pad_token_id": 1,
                  "id2label": {str(i): l for i, l in enumerate(labels)}}
    else:
        vocab = tok["model"]["vocab"]
        vocab_size = len(vocab)
        labels = ["O", "B-DATE", "I-DATE", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC"]
        token_labels = {vocab[w]: labels.index(t) for w, t in CRAFTED_TAGS.items()}
        # No id2label: the built-in set of nine applies.
        config = {"model_type": "distilbert", "vocab_size": vocab_size, "dim": HIDDEN,
                  "n_layers": LAYERS, "n_heads": HEADS, "hidden_dim": FFN, "activation": "gelu",
                  "max_position_embeddings": args.max_pos, "initializer_range": 0.02,
                  "pad_token_id": 0}
    weights = make_weights(args.backbone, vocab_size, labels, rng, args.crafted, token_labels,
                           args.max_pos)
    with open(os.path.join(args.dir, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    with open(os.path.join(args.dir, "tokenizer.json"), "w") as f:
        json.dump(tok, f, ensure_ascii=False)
    write_safetensors(os.path.join(args.dir, "model.safetensors"), weights)


def layer_norm(x, g, b, eps):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * g + b


def gelu(x):
    from math import erf
    return 0.5 * x * (1 + np.vectorize(erf)(x / np.sqrt(2)))


def forward(args):
    with open(os.path.join(args.dir, "config.json")) as f:
        config = json.load(f)
    w = {k: v.astype(np.float64) for k, v in read_safetensors(os.path.join(args.dir, "model.safetensors")).items()}
    with open(args.input) as f:
        batch = json.load(f)
    ids = np.array(batch["ids"], dtype=np.int64)
    mask = np.array(batch["mask"], dtype=np.int64)
    xlmr = "hidden_size" in config
    backbone = "xlmr" if xlmr else "distilbert"
    hidden = config["hidden_size"] if xlmr else config["dim"]
    heads = config["num_attention_heads"] if xlmr else config["n_heads"]
    layers = config["num_hidden_layers"] if xlmr else config["n_layers"]
    eps = config["layer_norm_eps"] if xlmr else 1e-12
    e, layer_names = names(backbone, layers)
    if not xlmr and e + "word_embeddings.weight" not in w:
        w = {k.removeprefix("distilbert."): v for k, v in w.items()}
        e, layer_names = "embeddings.", [[(n.removeprefix("distilbert."), k) for n, k in l] for l in layer_names]
    if xlmr:
        pad = config["pad_token_id"]
        real = (ids != pad).astype(np.int64)
        pos = np.cumsum(real, axis=1) * real + pad
    else:
        pos = np.broadcast_to(np.arange(ids.shape[1]), ids.shape)
    x = w[e + "word_embeddings.weight"][ids] + w[e + "position_embeddings.weight"][pos]
    if xlmr:
        x = x + w[e + "token_type_embeddings.weight"][0]
    x = layer_norm(x, w[e + "LayerNorm.weight"], w[e + "LayerNorm.bias"], eps)
    bsz, seq = ids.shape
    d = hidden // heads
    bias = np.where(mask[:, None, None, :] != 0, 0.0, np.finfo(np.float32).min)

    def lin(name, v):
        return v @ w[name + ".weight"].T + w[name + ".bias"]

    for layer in layer_names:
        (q, _), (k, _), (v, _), (o, _), (n1, _), (f1, _), (f2, _), (n2, _) = layer
        split = lambda t: t.reshape(bsz, seq, heads, d).transpose(0, 2, 1, 3)
        qh, kh, vh = split(lin(q, x)), split(lin(k, x)), split(lin(v, x))
        scores = qh @ kh.transpose(0, 1, 3, 2) / np.sqrt(d) + bias
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        probs = scores / scores.sum(-1, keepdims=True)
        ctx = (probs @ vh).transpose(0, 2, 1, 3).reshape(bsz, seq, hidden)
        x = layer_norm(x + lin(o, ctx), w[n1 + ".weight"], w[n1 + ".bias"], eps)
        act = config["hidden_act"] if xlmr else config["activation"]
        h = lin(f1, x)
        h = gelu(h) if act == "gelu" else np.maximum(h, 0)
        x = layer_norm(x + lin(f2, h), w[n2 + ".weight"], w[n2 + ".bias"], eps)
    logits = lin("classifier", x)
    with open(args.output, "w") as f:
        json.dump({"logits": logits.tolist()}, f)


def serve(args):
    root = os.path.abspath(args.root)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            with open(os.path.join(root, "requests.log"), "a") as log:
                log.write(self.path + "\n")
            parts = self.path.split("/")
            if len(parts) != 6 or parts[3] != "resolve" or parts[4] != "main" or ".." in parts:
                self.send_error(404)
                return
            path = os.path.join(root, parts[1], parts[2], parts[5])
            if os.path.exists(path + ".status"):
                with open(path + ".status") as f:
                    self.send_error(int(f.read().strip()))
                return
            if not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if os.path.exists(path + ".truncate"):
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    threading.Timer(300, server.shutdown).start()
    server.serve_forever()
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("dir")
    m.add_argument("--backbone", choices=["xlmr", "distilbert"], required=True)
    m.add_argument("--seed", type=int, default=7)
    m.add_argument("--crafted", action="store_true")
    m.add_argument("--max-pos", type=int, default=260)
    fw = sub.add_parser("forward")
    fw.add_argument("dir")
    fw.add_argument("input")
    fw.add_argument("output")
    s = sub.add_parser("serve")
    s.add_argument("root")
    args = parser.parse_args()
    {"make": make, "forward": forward, "serve": serve}[args.cmd](args)


if __name__ == "__main__":
    main()
