"""A plain-Python restatement of the formatter's text algorithms, written
from their descriptions and kept deliberately naive, so that generated inputs
can be checked cell by cell against the native module."""

from __future__ import annotations

import re

from tarvok.amazon_rufus.services.lustrane import (
    DIAGNOSIS_SECTION_TITLES as T,
    DIAGNOSIS_SUBSECTIONS as SUB,
    DIAGNOSIS_TABLE_SCHEMAS as SCH,
    AnswerReportFormatter,
)

_f = AnswerReportFormatter()  # only its table writer, checked on its own elsewhere


# ---------------------------------------------------------------------- model

def norm_lines(text):
    return text.replace("\r\n", "\n").replace("\r", "\n").split("\n")

def parse_pipe_row(line):
    if "|" not in line: return None
    cells = [c.strip() for c in line.split("|")]
    if cells and cells[0] == "": cells = cells[1:]
    if cells and cells[-1] == "": cells = cells[:-1]
    if len(cells) < 2: return None
    if not any(c and c != "-" for c in cells): return None
    return cells

def is_delim(cells):
    return bool(cells) and all(re.match(r"^:?-{3,}:?$", c.strip()) for c in cells)

def heading(line):
    m = re.match(r"^(#{1,6})\s+(.*)$", line.strip())
    if not m: return None
    t = m.group(2).strip()
    if not t: return None
    return {"kind": "heading", "level": len(m.group(1)), "text": t}

def list_item(line):
    t = line.strip()
    m = re.match(r"^([-*•])\s+(.*)$", t)
    if m:
        x = m.group(2).strip()
        return {"kind": "list_item", "text": x} if x else None
    m = re.match(r"^\d+[.)]\s+(.*)$", t)
    if m:
        x = m.group(1).strip()
        return {"kind": "list_item", "text": x} if x else None
    return None

def md_table(lines, start):
    header = parse_pipe_row(lines[start] if start < len(lines) else "")
    if header is None: return None
    d = parse_pipe_row(lines[start + 1] if start + 1 < len(lines) else "")
    if d is None or not is_delim(d): return None
    rows = []; i = start + 2
    while i < len(lines):
        line = lines[i]
        if not line.strip(): break
        r = parse_pipe_row(line)
        if r is None or is_delim(r): break
        rows.append(r); i += 1
    return {"kind": "table", "header": header, "rows": rows}, i

def fallback(text):
    lines = norm_lines(text); blocks = []; buf = []; fence = False; i = 0
    def flush():
        nonlocal buf
        t = "\n".join(buf).strip(); buf = []
        if t: blocks.append({"kind": "text", "text": t})
    while i < len(lines):
        line = lines[i]; tr = line.strip()
        if tr.startswith("```"):
            fence = not fence; buf.append(line.rstrip()); i += 1; continue
        if fence:
            buf.append(line.rstrip()); i += 1; continue
        if not tr:
            flush(); i += 1; continue
        h = heading(line)
        if h: flush(); blocks.append(h); i += 1; continue
        t = md_table(lines, i)
        if t: flush(); blocks.append(t[0]); i = t[1]; continue
        li = list_item(line)
        if li: flush(); blocks.append(li); i += 1; continue
        if re.match(r"^\s+", line) and blocks and blocks[-1]["kind"] == "list_item":
            blocks[-1]["text"] = (blocks[-1]["text"] + " " + tr).strip(); i += 1; continue
        buf.append(line.rstrip()); i += 1
    flush()
    return blocks

MARKS = ("-", "•", "*", "—", "–", '"', "'", "（", "(", ":", "：")
def next_row(line, rem, width):
    if rem < width: return False
    t = line.strip()
    if not t: return False
    if t.startswith(MARKS): return False
    if re.match(r"^(?:第\s*\d+\s*点|Bullet\s*#?\d+|图|图片|主图|模块|P\d|缺失)", t, re.I): return True
    if len(t) < 35 and not t.endswith(("。", ".", "；", ";", "，", ",", "：", ":")): return True
    return False

def pad(row, width):
    if len(row) == width: return row
    if len(row) > width: return row[:width - 1] + ["\n".join(row[width - 1:]).strip()]
    return row + [""] * (width - len(row))

def fixed(lines, width, cont):
    rows = []; i = 0; n = len(lines)
    while i < n:
        if n - i < width:
            if rows:
                rows[-1][-1] = "\n".join([rows[-1][-1]] + lines[i:]).strip()
            else:
                rows.append(pad(list(lines[i:]), width))
            break
        row = list(lines[i:i + width]); i += width
        if cont:
            while i < n and not next_row(lines[i], n - i, width):
                row[-1] = (row[-1] + "\n" + lines[i]).strip(); i += 1
        rows.append(pad(row, width))
    return rows

def lone(s): return s.strip() in ("•", "-", "*")

def answer_md(text):
    raw = norm_lines(text or ""); out = []; i = 0
    while i < len(raw):
        cur = raw[i].rstrip()
        if lone(cur):
            j = i + 1
            while j < len(raw) and not raw[j].strip(): j += 1
            if j < len(raw):
                out.append("- " + raw[j].strip()); i = j + 1; continue
            out.append(cur); i += 1; continue
        out.append(cur); i += 1
    return re.sub(r"\n{3,}", "\n\n", "\n".join(out).strip())

def content_lines(text):
    raw = [l.rstrip() for l in norm_lines(text)]; out = []; i = 0
    while i < len(raw):
        s = raw[i].strip()
        if not s: i += 1; continue
        if lone(s):
            j = i + 1
            while j < len(raw) and not raw[j].strip(): j += 1
            if j < len(raw): out.append("- " + raw[j].strip()); i = j + 1
            else: i = j
            continue
        out.append(s); i += 1
    return out

def collapse(text):
    out = []; inb = False
    for l in text.splitlines():
        l = l.rstrip()
        if not l:
            if not inb: out.append("")
            inb = True
        else:
            out.append(l); inb = False
    while out and out[-1] == "": out.pop()
    return "\n".join(out)

def trim_blank(lines):
    s, e = 0, len(lines)
    while s < e and not str(lines[s]).strip(): s += 1
    while e > s and not str(lines[e - 1]).strip(): e -= 1
    return lines[s:e] or ["无"]

STOPS = ["现有表达", "问题", "依据", "建议改为", "改进建议", "优化方案"]
def label_pat(l):
    e = re.escape(l); return "^" + e + "[:：]?$|^" + e + "[:：]"
def chunk_value(chunk, label):
    idx = next((i for i, l in enumerate(chunk) if re.search(label_pat(label), l, re.I)), -1)
    if idx < 0: return ""
    end = len(chunk)
    for p in range(idx + 1, len(chunk)):
        if any(re.match(label_pat(s), chunk[p]) for s in STOPS): end = p; break
    line = chunk[idx]
    first = re.sub("^" + re.escape(label) + r"[:：]\s*", "", line).strip()
    vals = [first] if first and first != line else []
    vals += chunk[idx + 1:end]
    return "\n".join(trim_blank(vals)).strip()

def bullets(lines):
    if not lines: return ["无"]
    out = []; i = 0; c = 1; n = len(lines)
    while i < n:
        line = lines[i]
        m = re.match(r"^(\d+)[.)、]?$", line)
        if m and i + 1 < n:
            out.append("#### Bullet " + m.group(1) + "：" + lines[i + 1]); i += 2; continue
        m = re.match(r"^Bullet\s*#?(\d+)\s*[-—:：]?\s*(.*)$", line, re.I)
        if m:
            t = m.group(2).strip()
            out.append("#### Bullet " + m.group(1) + ("：" + t if t else "")); i += 1; continue
        if re.match(r"^[A-Z][A-Za-z0-9 +&'/-]+[:：]", line) and c <= 8:
            out.append("#### Bullet " + str(c) + "：" + line); c += 1
        else:
            out.append(line)
        i += 1
        if i < n and out[-1] != "": out.append("")
    return trim_blank(out)

def extract_after(lines, start, end, marker):
    if start < 0: return []
    stop = end if end >= 0 else len(lines)
    line = lines[start]
    rem = re.sub("^.*" + re.escape(marker) + r"[:：]?\s*", "", line).strip()
    res = [rem] if rem and rem != line else []
    res += lines[start + 1:stop]
    return trim_blank(res)

def pair_lines(lines, dk):
    out = []
    for l in lines:
        if l == "": continue
        sep = "→" if "→" in l else "：" if "：" in l else ":" if ":" in l else None
        if sep:
            k, v = l.split(sep, 1); out += [k.strip() or dk, v.strip()]
        else:
            out += [dk, l]
    return out

def strip_bullets(lines):
    out = []
    for l in lines:
        t = re.sub(r"^[-*•\s]+", "", l).strip()
        t = re.sub(r"^[✅✔]+", "", t).strip()
        if t: out.append(t)
    return out

def tkv(lines):
    m = {}
    for l in lines:
        c = parse_pipe_row(l)
        if not c or len(c) < 2: continue
        k = c[0].strip(); v = " | ".join(c[1:]).strip()
        if not k or k in ("---", "项目") or not v or re.match(r"^-+$", v): continue
        m[k] = v
    return m

def short(v, limit=80):
    t = re.sub(r"\s+", " ", v).strip()
    return t[:limit - 1] + "…" if len(t) > limit else t

def title_content(lines):
    if not lines: return ["无"]
    tl, rest = [], []
    for l in lines:
        if re.search("共约|字符", l): rest.append("**" + l.strip("（）()") + "**")
        elif not tl: tl.append("> " + l)
        else: rest.append(l)
    return tl + [""] + rest if rest else tl

def summ_head(l):
    s = l.strip(); return bool(s) and len(s) <= 28 and not s.endswith(("。", ".", "；", ";", "，", ","))

def summ(lines):
    if not lines: return ["无"]
    out = []; n = 1
    for l in lines:
        if l.startswith("- "): out.append(l)
        elif summ_head(l): out.append("- **" + str(n) + "** " + l); n += 1
        elif out and out[-1].startswith("- **"): out[-1] = out[-1] + " " + l
        else: out.append(l)
    return out

def plain(lines):
    if not lines: return ["无"]
    out = []
    for l in lines:
        if re.match(r"^Step\s+\d+", l, re.I): out += ["", "#### " + l]
        else: out.append(l)
    return trim_blank(out)

def md_cell(v):
    s = "" if v is None else v if isinstance(v, str) else str(v)
    s = "\n".join(s.splitlines()) if s.splitlines() != s.split("\n") or "\r" in s else s
    s = s.replace("\r\n", "\n").replace("\r", "\n")
    s = re.sub(r"\n{3,}", "\n\n", s).strip()
    return s.replace("\\", "\\\\").replace("|", "\\|").replace("\n", "<br>")

def split_numbered(text):
    lines = content_lines(text); intro = []; sec = {}; cur = None
    for l in lines:
        m = re.match(r"^([1-9]\d{0,3})、(.+)$", l)
        if m:
            cur = int(m.group(1)); sec.setdefault(cur, []); continue
        if cur is None: intro.append(l)
        else: sec[cur].append(l)
    return intro, sec


# ---------------------------------------------------------------------- bmodel

def s(v): return str(v) if v else ""

def norm_row(b):
    c = b.get("cells")
    if isinstance(c, list) and c: return [s(e).strip() for e in c]
    return parse_pipe_row(s(b.get("text")))

def norm_cells(row, w):
    if len(row) == w: return row
    if len(row) < w: return row + [""] * (w - len(row))
    return row[:w - 1] + [" | ".join(row[w - 1:])]

def build_structured(sb):
    blocks = []; lb = []; tr = []
    def fl():
        nonlocal lb
        if lb: blocks.append({"type": "list", "items": lb}); lb = []
    def ft():
        nonlocal tr
        if not tr: return
        if len(tr) == 1: blocks.append({"type": "text", "text": " | ".join(tr[0])})
        else: blocks.append({"type": "table", "header": tr[0], "rows": [norm_cells(r, len(tr[0])) for r in tr[1:]]})
        tr = []
    for e in sb:
        if not isinstance(e, dict): continue
        t = e.get("type"); text = s(e.get("text")).strip()
        if not text and t != "table_row": continue
        if t == "heading":
            fl(); ft(); lv = e.get("level"); lv = lv if isinstance(lv, int) else 2
            blocks.append({"type": "heading", "text": text, "level": min(6, max(1, lv))})
        elif t == "paragraph": fl(); ft(); blocks.append({"type": "text", "text": text})
        elif t == "list_item": ft(); lb.append(text)
        elif t == "table_row":
            fl(); r = norm_row(e)
            if r: tr.append(r)
            elif text: ft(); blocks.append({"type": "text", "text": text})
    fl(); ft()
    return blocks

def to_structured(bs):
    out = []
    for b in bs:
        k = b.get("kind")
        if k == "heading": out.append({"type": "heading", "text": b.get("text", ""), "level": b.get("level", 2)})
        elif k == "list_item": out.append({"type": "list_item", "text": b.get("text", "")})
        elif k == "table":
            h = b.get("header"); h = h if isinstance(h, list) else []
            rows = b.get("rows"); rows = rows if isinstance(rows, list) else []
            out.append({"type": "table_row", "text": " | ".join(h), "cells": h})
            for r in rows:
                if isinstance(r, list): out.append({"type": "table_row", "text": " | ".join(r), "cells": r})
        else: out.append({"type": "paragraph", "text": b.get("text", "")})
    return out

def answer_blocks(text, sb):
    if isinstance(sb, list) and sb:
        r = build_structured(sb)
        if r: return r
    if not text: return []
    return build_structured(to_structured(fallback(text)))

def render(bs):
    lines = []
    for b in bs:
        if lines: lines.append("")
        t = b.get("type")
        if t == "heading":
            lv = b.get("level"); lv = lv if isinstance(lv, int) else 2
            lines.append(("#" * min(6, max(1, lv + 2)) + " " + str(b.get("text", ""))).strip())
        elif t == "list": lines += ["- " + str(i) for i in b.get("items", [])]
        elif t == "table":
            h = [str(x) for x in b.get("header", [])]
            if not h: continue
            lines.append("| " + " | ".join(h) + " |"); lines.append("| " + " | ".join(["---"] * len(h)) + " |")
            for r in b.get("rows", []):
                if isinstance(r, list): lines.append("| " + " | ".join(str(c) for c in r) + " |")
        else:
            x = s(b.get("text")).strip()
            if x: lines.append(x)
    return lines

def body(ans):
    text = s(ans.get("text")).strip()
    if ans.get("isSuccess") is False and not text: return []
    return render(answer_blocks(text, ans.get("blocks")))

def links(items, src):
    if not isinstance(items, list): return []
    out = []
    for e in items:
        if isinstance(e, str):
            if e.strip(): out.append("- " + e.strip())
        elif isinstance(e, dict):
            g = lambda k: s(e.get(k)).strip()
            asin = g("asin"); title = s(e.get("title") or e.get("href")).strip(); href = g("href"); so = g("source"); d = g("description")
            h = " - ".join(x for x in (asin, title) if x)
            if src and so: h = h + " (" + so + ")" if h else "(" + so + ")"
            if h: out.append("- " + h)
            if href: out.append("  " + href)
            if d: out.append("  " + d)
    return out


# ---------------------------------------------------------------------- imodel

def find(lines, pat, start=0):
    for i in range(max(start, 0), len(lines)):
        if re.search(pat, lines[i], re.I): return i
    return -1

def groups(lines, pat):
    ms = [(i, re.match(pat, l, re.I)) for i, l in enumerate(lines)]
    ms = [(i, m) for i, m in ms if m]
    out = []
    for k, (i, m) in enumerate(ms):
        e = ms[k + 1][0] if k + 1 < len(ms) else len(lines)
        body = m.group(2).strip() if m.lastindex and m.lastindex >= 2 else ""
        out.append((k + 1, m.group(1).strip(), body, lines[i + 1:e], i))
    return out

def strip_marker(lines, pats):
    return [l for l in lines if not any(re.search(p, l, re.I) for p in pats)]

def guess(lines):
    for l in lines:
        if len(l) >= 60 and re.search(r"\b(?:with|Bed|Frame|Daybed|QUELVO)\b", l, re.I): return [l]
    return []

def title(lines):
    c = find(lines, "当前标题"); a = find(lines, "分析结果|问题逐项分析|维度", max(c, 0))
    s = find(lines, "综合建议标题|建议优化标题", max(a, 0)); lg = find(lines, "优化点说明|优化核心逻辑|优化说明", max(s, 0))
    k1 = extract_after(lines, c, a, "当前标题")
    if not k1: k1 = guess(lines)
    ist = a + 1 if a >= 0 else 0; iend = s if s >= 0 else len(lines)
    k2 = list(lines[ist:iend])
    for h in ["分析结果", "维度", "问题", "依据", "建议改为"]:
        if k2 and k2[0].strip() == h: k2.pop(0)
    send = lg if lg >= 0 else len(lines)
    k3 = strip_marker(lines[s + 1:send] if s >= 0 else [], ["综合建议标题", "建议优化标题"])
    k4 = pair_lines(strip_bullets(lines[lg + 1:] if lg >= 0 else []), "优化点")
    return {k: v for k, v in ((1, k1), (2, k2), (3, k3), (4, k4)) if v}

BP = r"^(第一点|第二点|第三点|第四点|第五点|第\s*[一二三四五六七八九十\d]+\s*点|Bullet\s*#?\d+)[:：]?\s*(.*)$"
ADV = "按买家决策路径重排五点：先讲空间与安全，再讲差异化功能，最后用结构、灯光、收纳和安装预期支撑转化。"
def bullet(lines):
    gs = groups(lines, BP)
    if not gs: return {}
    cur, iss, sug = [], [], []
    for n, m, r, c, _ in gs:
        t = r or m
        ce = chunk_value(c, "现有表达") or ""
        p = chunk_value(c, "问题") or "\n".join(c[:2]).strip()
        b = chunk_value(c, "依据"); sg = chunk_value(c, "建议改为")
        cur += ["Bullet %d：%s" % (n, t), ce]
        iss += ["Bullet %d" % n, "表达与决策路径不匹配", p, b, sg]
        sug += ["Bullet %d：%s" % (n, t), sg]
    ss = find(lines, "综合优化|优化优先级|核心逻辑")
    summ = lines[ss + 1:] if ss >= 0 else []
    if not summ:
        summ = [l for l in sug if l.startswith("Bullet")] or [ADV]
    return {1: cur, 2: iss, 3: sug, 4: summ}

def imgaplus(lines, q):
    pat = r"^(图\s*\d+)[｜|—\-]?\s*(.*)$" if q == 3 else r"^(图\s*\d+|模块\s*\d+)[\s—｜|\-]*\s*(.*)$"
    gs = groups(lines, pat)
    if not gs: return {}
    ov = lines[:gs[0][4]]; iss = []; pri = []
    for n, m, r, c, _ in gs:
        if q == 3: fc = re.sub(r"\s+", "", m); tg = r or "图片信息表达"; labs = ["建议改为", "优化方案"]
        else: fc = (m + " " + r).strip(); tg = "补充关键信息并增强购买信任"; labs = ["建议改为", "改进建议", "优化方案"]
        p = chunk_value(c, "问题"); b = chunk_value(c, "依据")
        sg = next((v for v in (chunk_value(c, l) for l in labs) if v), "")
        iss += [fc, tg, p, b, sg]
        pri += ["P%d" % min(n - 1, 3), fc, short(sg or p)]
    s3 = "围绕买家决策疑问重建图片顺序：先讲清产品结构，再解释功能细节，最后用尺寸、安装和变体信息降低购买不确定性。"
    s4 = "A+ 不应只复述参数，应承担场景代入、细节证明和风险消除的作用，让买家在下单前确认尺寸、功能、安装与耐用性。"
    return {1: ov, 2: iss, 3: pri, 4: [s3 if q == 3 else s4]}

def review(lines):
    gs = groups(lines, r"^([①②③④⑤⑥⑦⑧⑨]\s*.+)$")
    if not gs: return {}
    sp, iss, pri = [], [], []; pi = 0
    for n, m, r, c, _ in gs:
        t = m.strip(); v = tkv(c)
        rv = v.get("评论") or ""; p = v.get("问题") or ""; b = v.get("依据") or ""
        sg = v.get("建议改为") or v.get("建议") or ""
        risk = "高" if ("⚠" in t or "抱怨" in "\n".join(c) or "负向" in rv) else "中"
        imp = "差评与退货风险" if risk == "高" else "转化信任与卖点强化"
        sp += [t, rv or p or b]
        iss += [t, risk, imp, rv or b, p, sg]
        if risk == "高": pri += ["P%d" % pi, t, short(sg or p)]; pi += 1
    if not pri:
        for r0 in range(0, min(len(iss), 18), 6): pri += ["P%d" % (r0 // 6), iss[r0], short(iss[r0 + 5])]
    return {1: sp, 2: iss, 3: pri, 4: ["评论优化的核心是放大真实优势，同时把已暴露的安装、五金、耐用性和抽屉体验风险提前解释清楚，降低期望落差。"]}

MK = ["产品定位", "核心参数|参数全面对比", "卖点优劣势|卖点.*对比", "评论口碑|口碑关键对比", "竞品差距|机会点", "综合结论"]
def competitor(lines):
    pairs = [(n, find(lines, p)) for n, p in enumerate(MK, 1)]
    pairs = sorted([x for x in pairs if x[1] >= 0], key=lambda x: x[1])
    out = {}
    for k, (n, i) in enumerate(pairs):
        e = pairs[k + 1][1] if k + 1 < len(pairs) else len(lines)
        st = strip_marker(lines[i + 1:e], MK)
        if st: out[n] = st
    return out

def overall(lines):
    o = find(lines, "^整体$"); p = find(lines, "^问题$"); b = find(lines, "^依据$"); s = find(lines, "^建议改为"); d = find(lines, "改动要点|优化核心逻辑")
    core = lines[o + 1:p] if o >= 0 and p > o else lines[0:max(p, 1)]
    pr = lines[p + 1:b] if p >= 0 and b > p else []
    ba = lines[b + 1:s] if b >= 0 and s > b else []
    sg = lines[s + 1:d] if s >= 0 and d > s else lines[s + 1:] if s >= 0 else []
    de = lines[d + 1:] if d >= 0 else []
    pt = "\n".join(pr).strip(); bt = "\n".join(ba).strip(); st = "\n".join(sg).strip()
    reason = "\n".join(x for x in (pt, bt) if x)
    return {1: core or pr, 2: ["最优先修改项", "首屏转化与信息准确性", reason, st], 3: sg,
            4: de or ["优先处理最影响买家快速判断和下单信心的页面信息，先解决描述准确性，再补充场景化与证据型表达。"]}


# ---------------------------------------------------------------------- smodel
_f = AnswerReportFormatter()

_NO = object()
def first(d, *keys, default=_NO):
    for k in keys:
        v = d.get(k)
        if v: return v
    return d.get(keys[-1]) if default is _NO else default

def int_value(v, default):
    try: return int(str(v).strip())
    except (ValueError, TypeError): return default

def norm(value):
    if isinstance(value, list): return [e for e in value if isinstance(e, dict)]
    if isinstance(value, dict):
        copies = []
        for k, e in value.items():
            if not isinstance(e, dict): continue
            c = dict(e)
            if "index" not in c: c["index"] = int_value(k, len(copies) + 1)
            copies.append(c)
        return sorted(copies, key=lambda c: int_value(c.get("index"), 9999))
    return []

def structured_report(data, rep):
    asin = str(rep.get("asin") or data.get("asin") or "UNKNOWN").strip().upper() or "UNKNOWN"
    secs = norm(rep.get("sections"))
    if not secs: return ""
    lines = ["# ASIN " + asin + " Listing 优化诊断报告", ""]
    for p, s in enumerate(secs, 1):
        n = int_value(s.get("index"), p)
        title = str(s.get("title") or T.get(n) or ("模块" + str(n))).strip()
        lines += ["## %d. %s" % (n, title), ""]
        subs = norm(first(s, "subsections", "subSections", "children", default=None))
        for q, sub in enumerate(subs, 1):
            m = int_value(sub.get("index"), q)
            st = str(sub.get("title") or SUB.get(n, {}).get(m) or ("模块" + str(m))).strip()
            lines += ["### %d、%s" % (m, st), ""]
            lines += structured_subsection(n, m, sub) or ["无"]
            lines.append("")
        if p < len(secs): lines += ["---", ""]
    return collapse("\n".join(lines).rstrip() + "\n")

def structured_subsection(n, m, sub):
    t = sub.get("table")
    if isinstance(t, dict):
        r = structured_table(t, n, m)
        if r: return r
    rows = sub.get("rows")
    if isinstance(rows, list):
        r = structured_table({"rows": rows}, n, m)
        if r: return r
    b = sub.get("blocks")
    if isinstance(b, list): return trim_blank(structured_blocks(b))
    for k in ("text", "content", "summary"):
        r = structured_value(sub.get(k))
        if r: return r
    return []

def structured_table(t, n, m):
    sh = SCH.get((n, m), {}).get("headers") if (n, m) in SCH else None
    th = t.get("headers")
    cands = th if isinstance(th, list) and th else sh if isinstance(sh, list) else []
    headers = [str(c) for c in cands if str(c).strip()]
    rows = t.get("rows")
    if not isinstance(rows, list): return []
    if not headers:
        headers = []
        for r in rows:
            if isinstance(r, dict):
                for k in r:
                    if str(k) not in headers: headers.append(str(k))
        if not headers: return []
    out = []
    for r in rows:
        if isinstance(r, dict): out.append([str(r.get(h)) if r.get(h) else "" for h in headers])
        elif isinstance(r, list): out.append([str(v) if v else "" for v in r])
    if not out: out = [["无"] + [""] * (len(headers) - 1)]
    return _f._markdown_table(headers, out)

def structured_blocks(bs):
    out = []
    for b in bs:
        r = structured_block(b)
        if not r: continue
        if out and out[-1] != "": out.append("")
        out += r
    return out

def tx(v): return str(v).strip()

def structured_block(b):
    if isinstance(b, str): return b.splitlines() if b else [""]
    if not isinstance(b, dict): return []
    ty = tx(b.get("type") or "paragraph").lower()
    if ty in ("paragraph", "text"): return structured_value(first(b, "text", "content", "value"))
    if ty == "quote":
        q = tx(first(b, "text", "content", default=""))
        if not q: return []
        return ["> " + l if l.strip() else ">" for l in q.splitlines()]
    if ty == "heading":
        lv = min(6, max(1, int_value(b.get("level"), 4)))
        h = tx(first(b, "text", "title", default=""))
        return ["#" * lv + " " + h] if h else []
    if ty == "list":
        items = b.get("items")
        if not isinstance(items, list): return []
        return ["- " + t for t in (structured_item(i) for i in items) if t]
    if ty == "table": return structured_table(b, 0, 0)
    if ty == "bullet":
        label = tx(first(b, "label", default=""))
        title = tx(first(b, "title", "text", default=""))
        body = structured_value(first(b, "body", "content"))
        head = "：".join(x for x in (label, title) if x)
        return (["#### " + head] if head else []) + body
    return structured_value(first(b, "text", "content"))

def structured_value(v):
    if v is None: return []
    if isinstance(v, list):
        out = []
        after_table = False
        for e in v:
            table = False
            if isinstance(e, dict):
                piece = structured_block(e)
                table = str(e.get("type") or "paragraph").strip().lower() == "table"
            else:
                t = tx(e)
                piece = [t] if t else []
            if not piece: continue
            # A table block is kept apart from its neighbours by one blank
            # line, so that Markdown readers see it on its own; text lines
            # (pipe rows included) are joined as they are.
            if (after_table or table) and out and out[-1] != "": out.append("")
            out += piece
            after_table = table
        return trim_blank(out)
    t = tx(v)
    return t.splitlines() if t else []

def structured_item(i):
    if isinstance(i, dict):
        p = tx(first(i, "prefix", "title", default=""))
        t = tx(first(i, "text", "content", default=""))
        return ("**" + p + "** " + t).strip() if p else t
    return tx(i)


# ---------------------------------------------------------------------- rmodel
_f = AnswerReportFormatter()
TITLES = {"问题逐项分析", "优化优先级总结", "优化核心逻辑总结", "当前标题内容", "当前五点内容", "当前图片整体问题", "当前A+内容整体问题", "评价整体总结分析", "产品定位", "核心参数全面对比", "卖点优劣势对比", "评论口碑关键对比", "竞品差距与机会点", "综合结论", "核心问题定位", "最优先修改原因", "总体执行修改方案"}

def drop(q, k, lines):
    sch = SCH.get((q, k), {}); hs = sch.get("headers")
    out = [l for l in lines if l != "" and l not in TITLES and not re.match(r"^[1-9]\d{0,3}、", l)]
    if isinstance(hs, list):
        for h in hs:
            if out and out[0].strip() == h: out.pop(0)
    return out

def row_start(lines, w, pat):
    if not pat: return fixed(lines, w, True)
    st = [i for i, l in enumerate(lines) if re.search(pat, l, re.I)]
    if not st: return fixed(lines, w, True)
    rows = []
    for k, i in enumerate(st):
        e = st[k + 1] if k + 1 < len(st) else len(lines)
        ch = lines[i:e]
        rows.append(pad(ch[:w - 1] + ["\n".join(ch[w - 1:]).strip()], w))
    return rows

def schema_rows(sch, lines):
    mode = str(sch.get("mode") or "fixed"); w = len(sch.get("headers") or [])
    if mode == "row_start": return row_start(lines, w, str(sch.get("row_start") or ""))
    if mode == "priority": return fixed(lines, w, False)
    if mode == "summary_pairs": return [[lines[i], lines[i + 1] if i + 1 < len(lines) else ""] for i in range(0, len(lines), 2)]
    if mode == "issue": return fixed(lines, w, True)
    return fixed(lines, w, False)

def schema_table(sch, lines):
    hs = [str(h) for h in (sch.get("headers") or [])]
    if not hs: return []
    rows = schema_rows(sch, lines) or [["无"] + [""] * (len(hs) - 1)]
    return _f._markdown_table(hs, rows)

def render_sub(q, k, lines):
    c = drop(q, k, lines)
    sch = SCH.get((q, k))
    if sch:
        t = schema_table(sch, c)
        if t: return t
    if (q, k) == (1, 1): return title_content(c)
    if (q, k) == (1, 3):
        if not c: return ["无"]
        return ["> **" + c[0] + "**"] + (["", "#### 优化对比说明"] + plain(c[1:]) if len(c) > 1 else [])
    if q == 2 and k in (1, 3): return bullets(c)
    if q in (2, 5, 7) and k == 4: return summ(c)
    return plain(c)

def answer_text(i, a):
    r = a if isinstance(a, dict) else {}
    x = s(r.get("answer")).strip()
    if x: return answer_md(x)
    pl = links(r.get("productLinks"), False)
    if pl: return answer_md("\n".join(pl))
    b = body(r)
    if b: return answer_md("\n".join(b))
    sm = s(r.get("summary") or r.get("summaryText")).strip()
    return answer_md(sm) if sm else ""

INF = {1: title, 2: bullet, 3: lambda l: imgaplus(l, 3), 4: lambda l: imgaplus(l, 4), 5: review, 6: competitor, 7: overall}

def diag(q, a):
    text = answer_text(q, a) or "第 %d 题未获取到答案" % q
    intro, secs = split_numbered(text)
    inferred = False
    if not secs:
        ls = content_lines(text)
        g = INF[q](ls) if ls and q in INF else {}
        if g: secs = g; intro = []; inferred = True
    out = []
    if intro and not secs: out += plain(intro) + [""]
    titles = SUB.get(q) or {k: "模块%d" % k for k in range(1, 5)}
    hi = max(list(titles) + list(secs))
    for k in range(1, hi + 1):
        out += ["### %d、%s" % (k, titles.get(k, "模块%d" % k)), ""]
        c = secs.get(k, [])
        sch = SCH.get((q, k))
        if inferred and c and sch and (q, k) != (1, 2):
            w = len(sch["headers"])
            rows = [[(x if x.strip() else "无") for x in (c[i:i + w] + ["无"] * w)[:w]] for i in range(0, len(c), w)]
            out += _f._markdown_table(list(sch["headers"]), rows)
        else:
            out += render_sub(q, k, c)
        out.append("")
    return out

def official_report(data, answers):
    asin = str(data.get("asin") or "UNKNOWN").strip().upper() or "UNKNOWN"
    lines = ["# ASIN " + asin + " Listing 优化诊断报告", ""]
    for i, a in enumerate(answers, 1):
        lines += ["## %d. %s" % (i, T.get(i, "模块%d" % i)), ""] + diag(i, a)
        if i < len(answers): lines += ["", "---", ""]
    return collapse("\n".join(lines))
